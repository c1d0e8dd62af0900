// ordered_jobs.h: the bookkeeping of RunOrderedJobs, apart from the threads.
//
// A plain state machine that the workers drive under the platform's lock: a worker asks
// NextStep what to do, does it without the lock, and reports with EndStep.  Keeping it
// free of threads lets both platforms share it and a test walk through it step by step;
// WorkOnJobs is a worker's loop over it, with the lock in the platform's form.
#ifndef KVTPNG32_PLATFORM_ORDERED_JOBS_H
#define KVTPNG32_PLATFORM_ORDERED_JOBS_H

#include <cstdint>

#include "threads.h"

namespace kvt {

struct JobSchedule {
  uint32_t count;
  unsigned slots;
  uint32_t next_job;     // the next job to prepare
  uint32_t next_commit;  // the next job to commit; every job before it is committed
  bool committing;       // a worker is committing next_commit
  bool stopped;          // a step returned false
  unsigned free_count;
  unsigned free_slots[kMostSlots];
  // The jobs between next_commit and next_job hold a slot each, so there are at most
  // `slots` of them and job % slots tells them apart: 1 + the slot of a prepared job,
  // 0 while it is still being prepared.
  unsigned prepared[kMostSlots];
};

enum class StepKind : uint8_t { prepare, commit, wait, finish };

struct JobStep {
  StepKind kind;
  unsigned slot;
  uint32_t job;
};

// A schedule of `count` jobs over `slots` slots (taken into 1 .. kMostSlots), nothing begun.
void StartSchedule(JobSchedule* schedule, uint32_t count, unsigned slots);

// What a worker is to do next.  A commit comes first when the next job in order is
// prepared and nobody commits yet; then a new job while a slot is free.  `wait`: nothing
// to do until another worker ends a step; `finish`: every job is committed or the run
// was stopped.  A prepare or commit step must be ended with EndStep.
JobStep NextStep(JobSchedule* schedule);

// Records how a step ended; a false `ok` stops the run.
void EndStep(JobSchedule* schedule, const JobStep& step, bool ok);

// True once every job is committed.
bool ScheduleDone(const JobSchedule& schedule);

// The lock that guards a run's schedule, in the platform's form.
struct JobLock {
  void* lock;
  void (*acquire)(void* lock);
  void (*release)(void* lock);
  void (*wait)(void* lock);  // releases, sleeps until woken, acquires again
  void (*wake_all)(void* lock);
};

// One worker's part of a run: steps until the schedule finishes, each prepare or commit
// outside the lock, waking the others after each.
void WorkOnJobs(const OrderedJobs& jobs, JobSchedule* schedule, const JobLock& lock,
                unsigned worker);

}  // namespace kvt

#endif
