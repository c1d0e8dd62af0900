// RunOrderedJobs and RunTwoStages on POSIX threads.
#include <pthread.h>
#include <signal.h>

#include <initializer_list>

#include "ordered_jobs.h"
#include "seams.h"

namespace kvt {
namespace {

struct Run {
  const OrderedJobs* jobs;
  pthread_mutex_t mutex;
  pthread_cond_t changed;  // signalled whenever a step ends
  JobSchedule schedule;
  JobLock lock;
};

struct Worker {
  Run* run;
  unsigned index;
};

void Acquire(void* opaque) {
  pthread_mutex_lock(&static_cast<Run*>(opaque)->mutex);
}
void Release(void* opaque) {
  pthread_mutex_unlock(&static_cast<Run*>(opaque)->mutex);
}
void Wait(void* opaque) {
  Run* run = static_cast<Run*>(opaque);
  pthread_cond_wait(&run->changed, &run->mutex);
}
void WakeAll(void* opaque) {
  pthread_cond_broadcast(&static_cast<Run*>(opaque)->changed);
}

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
  pthread_mutex_init(&run.mutex, nullptr);
  pthread_cond_init(&run.changed, nullptr);
  StartSchedule(&run.schedule, jobs.count, jobs.slots);
  run.lock = JobLock{&run, Acquire, Release, Wait, WakeAll};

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

  pthread_cond_destroy(&run.changed);
  pthread_mutex_destroy(&run.mutex);
  if (ran) *ran = started + 1;
  return ScheduleDone(run.schedule);
}

namespace {

struct StagesRun {
  const TwoStages* stages;
  pthread_mutex_t mutex;
  pthread_cond_t changed;  // signalled whenever a stage ends an item
  StageProgress progress;
  JobLock lock;
};

void AcquireStages(void* opaque) {
  pthread_mutex_lock(&static_cast<StagesRun*>(opaque)->mutex);
}
void ReleaseStages(void* opaque) {
  pthread_mutex_unlock(&static_cast<StagesRun*>(opaque)->mutex);
}
void WaitStages(void* opaque) {
  StagesRun* run = static_cast<StagesRun*>(opaque);
  pthread_cond_wait(&run->changed, &run->mutex);
}
void WakeStages(void* opaque) {
  pthread_cond_broadcast(&static_cast<StagesRun*>(opaque)->changed);
}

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
  pthread_mutex_init(&run.mutex, nullptr);
  pthread_cond_init(&run.changed, nullptr);
  run.lock = JobLock{&run, AcquireStages, ReleaseStages, WaitStages, WakeStages};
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
    done = !run.progress.stopped && run.progress.taken == stages.count;
  } else {
    done = RunStagesInTurn(stages);
  }
  pthread_cond_destroy(&run.changed);
  pthread_mutex_destroy(&run.mutex);
  if (threaded) *threaded = started;
  return done;
}

}  // namespace kvt
