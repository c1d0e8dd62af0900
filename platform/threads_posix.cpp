// RunOrderedJobs on POSIX threads.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ordered_jobs.h"
#include "seams.h"
#include "threads.h"

namespace kvt {
namespace {

struct Run {
  const OrderedJobs* jobs;
  pthread_mutex_t lock;
  pthread_cond_t changed;  // signalled whenever a step ends
  JobSchedule schedule;
};

struct Worker {
  Run* run;
  unsigned index;
};

void Work(Run* run, unsigned worker) {
  const OrderedJobs& jobs = *run->jobs;
  pthread_mutex_lock(&run->lock);
  for (;;) {
    const JobStep step = NextStep(&run->schedule);
    if (step.kind == StepKind::finish) break;
    if (step.kind == StepKind::wait) {
      pthread_cond_wait(&run->changed, &run->lock);
      continue;
    }
    pthread_mutex_unlock(&run->lock);
    const bool ok = step.kind == StepKind::prepare
                        ? jobs.prepare(jobs.argument, worker, step.slot, step.job)
                        : jobs.commit(jobs.argument, step.slot, step.job);
    pthread_mutex_lock(&run->lock);
    EndStep(&run->schedule, step, ok);
    pthread_cond_broadcast(&run->changed);
  }
  pthread_mutex_unlock(&run->lock);
}

void* ThreadMain(void* opaque) {
  const auto* worker = static_cast<const Worker*>(opaque);
  Work(worker->run, worker->index);
  return nullptr;
}

}  // namespace

bool RunOrderedJobs(const OrderedJobs& jobs, unsigned workers, unsigned* ran) {
  Run run{};
  run.jobs = &jobs;
  pthread_mutex_init(&run.lock, nullptr);
  pthread_cond_init(&run.changed, nullptr);
  StartSchedule(&run.schedule, jobs.count, jobs.slots);

  pthread_t threads[kMostWorkers];
  Worker records[kMostWorkers];
  unsigned started = 0;
  for (unsigned index = 1; index < workers && index < kMostWorkers; ++index) {
    records[started] = Worker{&run, index};
    if (!AllocationMayProceed(AllocationSite::worker_thread) ||
        pthread_create(&threads[started], nullptr, ThreadMain, &records[started]) != 0) {
      break;
    }
    ++started;
  }
  Work(&run, 0);
  for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);

  pthread_cond_destroy(&run.changed);
  pthread_mutex_destroy(&run.lock);
  if (ran) *ran = started + 1;
  return ScheduleDone(run.schedule);
}

unsigned ProcessorCount() {
#ifdef __linux__
  // The processors this process may use (a taskset or a container's cpuset), not all the
  // machine has.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool ReadEnvironment(const char* name, char* value, unsigned size) {
  const char* found = std::getenv(name);
  if (!found || size == 0) return false;
  const size_t length = std::strlen(found);
  if (length >= size) return false;
  std::memcpy(value, found, length + 1);
  return true;
}

}  // namespace kvt
