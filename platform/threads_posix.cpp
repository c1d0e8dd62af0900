// RunOrderedJobs and RunTwoStages on POSIX threads.
#include <pthread.h>
#include <signal.h>

#include <initializer_list>

#include "ordered_jobs.h"
#include "seams.h"

namespace kvt {
namespace {

// A lock and the condition its waiters wait on, as JobLock drives them.
struct Monitor {
  pthread_mutex_t mutex;
  pthread_cond_t changed;  // signalled whenever what the lock guards changes
};

void Acquire(void* opaque) {
  pthread_mutex_lock(&static_cast<Monitor*>(opaque)->mutex);
}
void Release(void* opaque) {
  pthread_mutex_unlock(&static_cast<Monitor*>(opaque)->mutex);
}
void Wait(void* opaque) {
  Monitor* monitor = static_cast<Monitor*>(opaque);
  pthread_cond_wait(&monitor->changed, &monitor->mutex);
}
void WakeAll(void* opaque) {
  pthread_cond_broadcast(&static_cast<Monitor*>(opaque)->changed);
}

JobLock StartMonitor(Monitor* monitor) {
  pthread_mutex_init(&monitor->mutex, nullptr);
  pthread_cond_init(&monitor->changed, nullptr);
  return JobLock{monitor, Acquire, Release, Wait, WakeAll};
}

void EndMonitor(Monitor* monitor) {
  pthread_cond_destroy(&monitor->changed);
  pthread_mutex_destroy(&monitor->mutex);
}

struct Run {
  const OrderedJobs* jobs;
  Monitor monitor;
  JobSchedule schedule;
  JobLock lock;
};

struct Worker {
  Run* run;
  unsigned index;
};

// The signals a worker keeps as the calling thread has them: those its own work raises,
// which go to the thread that raised them (a fault, a pipe without a reader, a file-size
// limit).  Every other signal comes from outside the process's work, and blocking it in
// the workers sends it to the host's own threads, as though the workers were not there:
// its handler never runs on them, and their writes are never interrupted by it.
sigset_t SignalsFromOutside() {
  sigset_t set;
  sigfillset(&set);
  for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ}) {
    sigdelset(&set, own);
  }
  return set;
}

void* ThreadMain(void* opaque) {
  const auto* worker = static_cast<const Worker*>(opaque);
  Run* run = worker->run;
  WorkOnJobs(*run->jobs, &run->schedule, run->lock, worker->index);
  return nullptr;
}

}  // namespace

bool RunOrderedJobs(const OrderedJobs& jobs, unsigned workers, unsigned* ran) {
  Run run{};
  run.jobs = &jobs;
  run.lock = StartMonitor(&run.monitor);
  StartSchedule(&run.schedule, jobs.count, jobs.slots);

  pthread_t threads[kMostWorkers];
  Worker records[kMostWorkers];
  unsigned started = 0;
  // New threads take the mask of the thread that starts them.
  const sigset_t outside = SignalsFromOutside();
  sigset_t caller_mask;
  pthread_sigmask(SIG_BLOCK, &outside, &caller_mask);
  for (unsigned index = 1; index < workers && index < kMostWorkers; ++index) {
    records[started] = Worker{&run, index};
    if (!AllocationMayProceed(AllocationSite::worker_thread) ||
        pthread_create(&threads[started], nullptr, ThreadMain, &records[started]) != 0) {
      break;
    }
    ++started;
  }
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  WorkOnJobs(jobs, &run.schedule, run.lock, 0);
  for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);

  EndMonitor(&run.monitor);
  if (ran) *ran = started + 1;
  return ScheduleDone(run.schedule);
}

namespace {

struct StagesRun {
  const TwoStages* stages;
  Monitor monitor;
  StageProgress progress;
  JobLock lock;
};

void* SecondStageMain(void* opaque) {
  StagesRun* run = static_cast<StagesRun*>(opaque);
  RunSecondStage(*run->stages, &run->progress, run->lock);
  return nullptr;
}

}  // namespace

bool RunTwoStages(const TwoStages& stages, bool thread, bool* threaded) {
  if (threaded) *threaded = false;
  if (!thread || !AllocationMayProceed(AllocationSite::worker_thread)) {
    return RunStagesInTurn(stages);
  }
  StagesRun run{};
  run.stages = &stages;
  run.lock = StartMonitor(&run.monitor);
  const sigset_t outside = SignalsFromOutside();
  sigset_t caller_mask;
  pthread_sigmask(SIG_BLOCK, &outside, &caller_mask);
  pthread_t second;
  const bool started = pthread_create(&second, nullptr, SecondStageMain, &run) == 0;
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  bool done;
  if (started) {
    RunFirstStage(stages, &run.progress, run.lock);
    pthread_join(second, nullptr);
    done = StagesDone(stages, run.progress);
  } else {
    done = RunStagesInTurn(stages);
  }
  EndMonitor(&run.monitor);
  if (threaded) *threaded = started;
  return done;
}

}  // namespace kvt
