// threads.h: running the jobs of one call on several threads.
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
#ifndef KVTPNG32_PLATFORM_THREADS_H
#define KVTPNG32_PLATFORM_THREADS_H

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

// The processors this process may run on; at least 1.
unsigned ProcessorCount();

// The value of the environment variable `name` copied into `value` (`size` bytes, null
// terminated); false when it is not set or does not fit.
bool ReadEnvironment(const char* name, char* value, unsigned size);

}  // namespace kvt

#endif
