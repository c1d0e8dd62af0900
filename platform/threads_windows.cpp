// RunOrderedJobs and RunTwoStages on Windows threads.  Slim reader/writer locks and
// condition variables need Windows Vista, which the safe save needs already; threads are
// started through the C runtime, since the jobs use its streams.
#include <process.h>
#include <windows.h>

#include "ordered_jobs.h"
#include "seams.h"

namespace kvt {
namespace {

// A lock and the condition its waiters wait on, as JobLock drives them.
struct Monitor {
  SRWLOCK srw;
  CONDITION_VARIABLE changed;  // woken whenever what the lock guards changes
};

void Acquire(void* opaque) {
  AcquireSRWLockExclusive(&static_cast<Monitor*>(opaque)->srw);
}
void Release(void* opaque) {
  ReleaseSRWLockExclusive(&static_cast<Monitor*>(opaque)->srw);
}
void Wait(void* opaque) {
  Monitor* monitor = static_cast<Monitor*>(opaque);
  SleepConditionVariableSRW(&monitor->changed, &monitor->srw, INFINITE, 0);
}
void WakeAll(void* opaque) {
  WakeAllConditionVariable(&static_cast<Monitor*>(opaque)->changed);
}

// Slim locks and condition variables hold nothing to destroy.
JobLock StartMonitor(Monitor* monitor) {
  InitializeSRWLock(&monitor->srw);
  InitializeConditionVariable(&monitor->changed);
  return JobLock{monitor, Acquire, Release, Wait, WakeAll};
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

unsigned __stdcall ThreadMain(void* opaque) {
  const auto* worker = static_cast<const Worker*>(opaque);
  Run* run = worker->run;
  WorkOnJobs(*run->jobs, &run->schedule, run->lock, worker->index);
  return 0;
}

}  // namespace

bool RunOrderedJobs(const OrderedJobs& jobs, unsigned workers, unsigned* ran) {
  Run run{};
  run.jobs = &jobs;
  run.lock = StartMonitor(&run.monitor);
  StartSchedule(&run.schedule, jobs.count, jobs.slots);

  HANDLE threads[kMostWorkers];
  Worker records[kMostWorkers];
  unsigned started = 0;
  for (unsigned index = 1; index < workers && index < kMostWorkers; ++index) {
    records[started] = Worker{&run, index};
    if (!AllocationMayProceed(AllocationSite::worker_thread)) break;
    const uintptr_t thread = _beginthreadex(nullptr, 0, ThreadMain, &records[started], 0, nullptr);
    if (thread == 0) break;
    threads[started++] = reinterpret_cast<HANDLE>(thread);
  }
  WorkOnJobs(jobs, &run.schedule, run.lock, 0);
  for (unsigned i = 0; i < started; ++i) {
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
  }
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

unsigned __stdcall SecondStageMain(void* opaque) {
  StagesRun* run = static_cast<StagesRun*>(opaque);
  RunSecondStage(*run->stages, &run->progress, run->lock);
  return 0;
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
  const uintptr_t second = _beginthreadex(nullptr, 0, SecondStageMain, &run, 0, nullptr);
  if (second == 0) return RunStagesInTurn(stages);
  RunFirstStage(stages, &run.progress, run.lock);
  WaitForSingleObject(reinterpret_cast<HANDLE>(second), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(second));
  if (threaded) *threaded = true;
  return StagesDone(stages, run.progress);
}

}  // namespace kvt
