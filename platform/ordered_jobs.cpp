/*
 * Keeps the bookkeeping that lets jobs prepare in parallel yet commit in order, and the loops that
 * drive it. Workers in WorkOnJobs alternate NextStep and EndStep under the lock and run the
 * callbacks between them unlocked. RunStage does the same for two in-order stages, which pace each
 * other through the made and taken counts. In both, a failed step sets a shared stopped flag that
 * the other threads see at their next check.
 */
#include "ordered_jobs.h"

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

void WorkOnJobs(const OrderedJobs& jobs, JobSchedule* schedule, const JobLock& lock,
                unsigned worker) {
  lock.acquire(lock.lock);
  for (;;) {
    const JobStep step = NextStep(schedule);
    if (step.kind == StepKind::finish) break;
    if (step.kind == StepKind::wait) {
      lock.wait(lock.lock);
      continue;
    }
    lock.release(lock.lock);
    const bool ok = step.kind == StepKind::prepare
                        ? jobs.prepare(jobs.argument, worker, step.slot, step.job)
                        : jobs.commit(jobs.argument, step.slot, step.job);
    lock.acquire(lock.lock);
    EndStep(schedule, step, ok);
    // One ended step can make a commit, a new prepare or the finish possible, so every waiter has
    // to ask NextStep again.
    lock.wake_all(lock.lock);
  }
  lock.release(lock.lock);
}

namespace {

unsigned StageSlots(const TwoStages& stages) {
  return stages.slots < 1 ? 1 : stages.slots > kMostSlots ? kMostSlots : stages.slots;
}

// One stage's loop.  The first stage waits for its item's slot to be free (the item that
// held it through the second stage), the second for its item to be through the first.
void RunStage(const TwoStages& stages, StageProgress* progress, const JobLock& lock, bool first) {
  const unsigned slots = StageSlots(stages);
  bool (*const step)(void*, unsigned, uint32_t) = first ? stages.first : stages.second;
  uint32_t* const through = first ? &progress->made : &progress->taken;
  for (uint32_t item = 0; item < stages.count; ++item) {
    lock.acquire(lock.lock);
    // The unsigned subtraction cannot wrap, since taken never passes the first stage's current
    // item. With 2 slots and taken at 3, item 4 proceeds (1 < 2) and item 5 waits (2 >= 2).
    while (!progress->stopped &&
           (first ? item - progress->taken >= slots : item >= progress->made)) {
      lock.wait(lock.lock);
    }
    const bool stopped = progress->stopped;
    lock.release(lock.lock);
    if (stopped) return;
    const bool ok = step(stages.argument, item % slots, item);
    lock.acquire(lock.lock);
    if (ok) {
      *through = item + 1;
    } else {
      progress->stopped = true;
    }
    lock.wake_all(lock.lock);
    lock.release(lock.lock);
    if (!ok) return;
  }
}

}  // namespace

void RunFirstStage(const TwoStages& stages, StageProgress* progress, const JobLock& lock) {
  RunStage(stages, progress, lock, true);
}

void RunSecondStage(const TwoStages& stages, StageProgress* progress, const JobLock& lock) {
  RunStage(stages, progress, lock, false);
}

bool StagesDone(const TwoStages& stages, const StageProgress& progress) {
  return !progress.stopped && progress.taken == stages.count;
}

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

}  // namespace kvt
