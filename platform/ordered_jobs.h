// ordered_jobs.h: running the jobs of one call on several threads, and the schedule that
// orders them.
//
// The jobs form a pipeline in which the expensive step runs in parallel and the cheap one
// in order: `prepare` computes a job's result into a slot (a buffer of the caller's), on
// any worker and for several jobs at once; `commit` hands the results on, job 0 first,
// then job 1, and so on, one at a time.  A prepared job waits in its slot until its turn
// comes, so the slots bound how far the preparing may run ahead of the committing.
//
// Nothing outlives the call.  Every thread started here is joined before RunOrderedJobs
// returns: the library may be unloaded as soon as the host's call is over, and a thread
// still running its code would then crash the host.  The calling thread is one of the
// workers, so a run on one worker starts no thread at all.
//
// On POSIX systems the new threads block the signals that come from outside (SIGINT,
// SIGTERM, SIGCHLD, ...), which so go to the host's own threads, and take the signals
// their own work raises (a fault, SIGPIPE, SIGXFSZ) as the calling thread does.  They make
// no allocation through the seams and hold no lock of the module's; what the jobs
// allocate is their business.
#ifndef KVTPNG32_PLATFORM_ORDERED_JOBS_H
#define KVTPNG32_PLATFORM_ORDERED_JOBS_H

#include <cstdint>

namespace kvt {

// Workers and slots one run can have.
constexpr unsigned kMostWorkers = 64;
constexpr unsigned kMostSlots = 2 * kMostWorkers;

struct OrderedJobs {
  uint32_t count;  // jobs 0 .. count - 1
  unsigned slots;  // 1 .. kMostSlots; a job holds one from its prepare to its commit
  void* argument;
  // Runs job `job` on worker `worker` (0 .. the workers asked for - 1) into slot `slot`.
  // False stops the run.
  bool (*prepare)(void* argument, unsigned worker, unsigned slot, uint32_t job);
  // Hands on the result of job `job`, which its prepare left in slot `slot`.  Runs for
  // the jobs in order, never two at once, on whichever worker is free; everything the
  // prepare and the earlier commits wrote is visible to it.  False stops the run.
  bool (*commit)(void* argument, unsigned slot, uint32_t job);
};

// Runs `jobs` on up to `workers` workers (1 .. kMostWorkers): the calling thread and
// workers - 1 new threads.  A thread that cannot be started (the system refuses it, or
// the allocation seam fails the worker_thread site) ends the starting, and the jobs are
// shared among the workers that run.  Returns once every worker has returned: true when
// every job was prepared and committed, false when a step stopped the run (then no job
// begins after that step, and jobs already prepared may never be committed).  `*ran`,
// when given, receives the number of workers that ran.
bool RunOrderedJobs(const OrderedJobs& jobs, unsigned workers, unsigned* ran);

// --- the schedule ---------------------------------------------------------------------
//
// A plain state machine that the workers drive under the run's lock: a worker asks
// NextStep what to do, does it without the lock, and reports with EndStep.  Keeping it
// free of threads lets a test walk through it step by step.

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

// --- two stages in sequence -----------------------------------------------------------
//
// A pipeline whose two stages must each take the items in order, as the read inflates a
// stream a batch at a time and then undoes the batch's filters, each row needing the row
// before it: `first` makes item i into a slot, `second` then takes it out of that slot.
// The first stage runs on the calling thread (it may allocate through the seams, and what
// it holds is counted there); the second may run on one new thread at the same time, up
// to `slots` items behind.  The same rules hold as for RunOrderedJobs: the thread is
// joined before RunTwoStages returns, blocks the signals from outside, and allocates
// nothing through the seams; its start asks the seam (site worker_thread).

struct TwoStages {
  uint32_t count;  // items 0 .. count - 1
  unsigned slots;  // 1 .. kMostSlots; item i always goes through slot i % slots
  void* argument;
  // Makes item `item` into slot `slot`: on the calling thread, the items in order, each
  // once its slot's item before it (item - slots) has been through the second stage.
  // False stops the run.
  bool (*first)(void* argument, unsigned slot, uint32_t item);
  // Takes item `item` out of slot `slot`, the items in order, each after its first stage;
  // everything the first stage and the earlier second stages wrote is visible to it.
  // False stops the run.
  bool (*second)(void* argument, unsigned slot, uint32_t item);
};

// Runs `stages`, the second stage on a thread of its own when `thread` is true and the
// thread can be started; otherwise, and when the system or the seam refuses the thread,
// on the calling thread alone: first(0), second(0), first(1), ...  True when every item
// went through both stages; false when a stage stopped the run (no stage of any item
// begins once the stop is known).  Returns only when the thread has returned.  `*threaded`,
// when given, receives whether a second thread ran.
bool RunTwoStages(const TwoStages& stages, bool thread, bool* threaded);

}  // namespace kvt

#endif
