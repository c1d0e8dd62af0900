// The ordered jobs and the two stages: the schedule, each worker's and stage's loop, and
// the runs, written once over the platform's threads (threads.h).
#include "ordered_jobs.h"

#include "seams.h"
#include "threads.h"

namespace kvt {

void StartSchedule(JobSchedule* schedule, uint32_t count, unsigned slots) {
  slots = slots < 1 ? 1 : slots > kMostSlots ? kMostSlots : slots;
  *schedule = JobSchedule{};
  schedule->count = count;
  schedule->slots = slots;
  // Slot 0 is handed out first, so a run on one worker always uses slot 0.
  for (unsigned slot = 0; slot < slots; ++slot) schedule->free_slots[slot] = slots - 1 - slot;
  schedule->free_count = slots;
}

JobStep NextStep(JobSchedule* schedule) {
  if (schedule->stopped || ScheduleDone(*schedule)) return {StepKind::finish, 0, 0};
  // Jobs may finish preparing out of order, so the lookup goes by job number. With 2 slots, if job
  // 1 ends before job 0, prepared[1] is set but prepared[0] is still 0, and with no slot free the
  // worker waits.
  unsigned& in_order = schedule->prepared[schedule->next_commit % schedule->slots];
  if (!schedule->committing && in_order != 0) {
    const JobStep step{StepKind::commit, in_order - 1, schedule->next_commit};
    // Cleared before the slot is freed, because job next_commit + slots will use this same entry
    // and must read as unprepared.
    in_order = 0;
    schedule->committing = true;
    return step;
  }
  if (schedule->next_job < schedule->count && schedule->free_count > 0) {
    const unsigned slot = schedule->free_slots[--schedule->free_count];
    return {StepKind::prepare, slot, schedule->next_job++};
  }
  return {StepKind::wait, 0, 0};
}

void EndStep(JobSchedule* schedule, const JobStep& step, bool ok) {
  if (!ok) schedule->stopped = true;
  if (step.kind == StepKind::prepare) {
    if (ok) schedule->prepared[step.job % schedule->slots] = step.slot + 1;
  } else if (step.kind == StepKind::commit) {
    schedule->committing = false;
    // A failed commit keeps its slot and leaves next_commit in place, so ScheduleDone stays false
    // for a stopped run.
    if (ok) {
      schedule->free_slots[schedule->free_count++] = step.slot;
      ++schedule->next_commit;
    }
  }
}

bool ScheduleDone(const JobSchedule& schedule) {
  return schedule.next_commit == schedule.count;
}

namespace {

// One worker's part of a run: steps until the schedule finishes, each prepare or commit
// outside the lock, waking the others after each.
void WorkOnJobs(const OrderedJobs& jobs, JobSchedule* schedule, Monitor* monitor, unsigned worker) {
  LockMonitor(monitor);
  for (;;) {
    const JobStep step = NextStep(schedule);
    if (step.kind == StepKind::finish) break;
    if (step.kind == StepKind::wait) {
      WaitOnMonitor(monitor);
      continue;
    }
    UnlockMonitor(monitor);
    const bool ok = step.kind == StepKind::prepare
                        ? jobs.prepare(jobs.argument, worker, step.slot, step.job)
                        : jobs.commit(jobs.argument, step.slot, step.job);
    LockMonitor(monitor);
    EndStep(schedule, step, ok);
    WakeMonitor(monitor);
  }
  UnlockMonitor(monitor);
}

// The bookkeeping of a run of two stages, under the run's lock.
struct StageProgress {
  uint32_t made;   // items through the first stage
  uint32_t taken;  // items through the second stage
  bool stopped;    // a stage returned false
};

unsigned StageSlots(const TwoStages& stages) {
  return stages.slots < 1 ? 1 : stages.slots > kMostSlots ? kMostSlots : stages.slots;
}

// One stage's loop.  The first stage waits for its item's slot to be free (the item that
// held it through the second stage), the second for its item to be through the first.
void RunStage(const TwoStages& stages, StageProgress* progress, Monitor* monitor, bool first) {
  const unsigned slots = StageSlots(stages);
  bool (*const step)(void*, unsigned, uint32_t) = first ? stages.first : stages.second;
  uint32_t* const through = first ? &progress->made : &progress->taken;
  for (uint32_t item = 0; item < stages.count; ++item) {
    LockMonitor(monitor);
    while (!progress->stopped &&
           (first ? item - progress->taken >= slots : item >= progress->made)) {
      WaitOnMonitor(monitor);
    }
    const bool stopped = progress->stopped;
    UnlockMonitor(monitor);
    if (stopped) return;
    const bool ok = step(stages.argument, item % slots, item);
    LockMonitor(monitor);
    if (ok) {
      *through = item + 1;
    } else {
      progress->stopped = true;
    }
    WakeMonitor(monitor);
    UnlockMonitor(monitor);
    if (!ok) return;
  }
}

// Whether both stages went through every item, once both loops have returned.
bool StagesDone(const TwoStages& stages, const StageProgress& progress) {
  return !progress.stopped && progress.taken == stages.count;
}

// Both stages on the calling thread, item by item.
bool RunStagesInTurn(const TwoStages& stages) {
  const unsigned slots = StageSlots(stages);
  for (uint32_t item = 0; item < stages.count; ++item) {
    // A failed first stage short-circuits, so the second never sees that item.
    if (!stages.first(stages.argument, item % slots, item) ||
        !stages.second(stages.argument, item % slots, item)) {
      return false;
    }
  }
  return true;
}

// --- the runs -------------------------------------------------------------------------

struct Run {
  const OrderedJobs* jobs;
  Monitor monitor;
  JobSchedule schedule;
};

struct Worker {
  Run* run;
  unsigned index;
};

void WorkerMain(void* opaque) {
  const auto* worker = static_cast<const Worker*>(opaque);
  Run* run = worker->run;
  WorkOnJobs(*run->jobs, &run->schedule, &run->monitor, worker->index);
}

struct StagesRun {
  const TwoStages* stages;
  Monitor monitor;
  StageProgress progress;
};

void SecondStageMain(void* opaque) {
  auto* run = static_cast<StagesRun*>(opaque);
  RunStage(*run->stages, &run->progress, &run->monitor, false);
}

}  // namespace

bool RunOrderedJobs(const OrderedJobs& jobs, unsigned workers, unsigned* ran) {
  Run run{};
  run.jobs = &jobs;
  StartMonitor(&run.monitor);
  StartSchedule(&run.schedule, jobs.count, jobs.slots);

  PlatformThread threads[kMostWorkers];
  Worker records[kMostWorkers];
  unsigned started = 0;
  SignalMask caller;
  BlockSignalsFromOutside(&caller);
  for (unsigned index = 1; index < workers && index < kMostWorkers; ++index) {
    records[started] = Worker{&run, index};
    if (!AllocationMayProceed(AllocationSite::worker_thread) ||
        !StartThread(&threads[started], WorkerMain, &records[started])) {
      break;
    }
    ++started;
  }
  RestoreSignals(caller);
  WorkOnJobs(jobs, &run.schedule, &run.monitor, 0);
  for (unsigned i = 0; i < started; ++i) JoinThread(&threads[i]);

  EndMonitor(&run.monitor);
  if (ran) *ran = started + 1;
  return ScheduleDone(run.schedule);
}

bool RunTwoStages(const TwoStages& stages, bool thread, bool* threaded) {
  if (threaded) *threaded = false;
  if (!thread || !AllocationMayProceed(AllocationSite::worker_thread)) {
    return RunStagesInTurn(stages);
  }
  StagesRun run{};
  run.stages = &stages;
  StartMonitor(&run.monitor);
  SignalMask caller;
  BlockSignalsFromOutside(&caller);
  PlatformThread second;
  const bool started = StartThread(&second, SecondStageMain, &run);
  RestoreSignals(caller);
  bool done;
  if (started) {
    RunStage(stages, &run.progress, &run.monitor, true);
    JoinThread(&second);
    done = StagesDone(stages, run.progress);
  } else {
    done = RunStagesInTurn(stages);
  }
  EndMonitor(&run.monitor);
  if (threaded) *threaded = started;
  return done;
}

}  // namespace kvt
