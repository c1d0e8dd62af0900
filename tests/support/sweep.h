// sweep.h: the one allocation-failure sweep of the gtest suites, and its twin that visits
// every allocation point without failing it.
//
// Failing the k-th allocation, for k = 1, 2, ... until the operation no longer reaches
// the k-th, takes every exit that exhausted memory can cause, in libpng and zlib too.
// Calling a hook at the k-th instead lets a test change the world at every point of an
// operation, or look at what the operation holds there.
#ifndef KVTPNG32_TESTS_SUPPORT_SWEEP_H
#define KVTPNG32_TESTS_SUPPORT_SWEEP_H

#include <cstdint>
#include <functional>

#include "kvtpng32.h"
#include "seams.h"

namespace kvt::test {

struct SweepRun {
  uint64_t k;           // the allocation armed to fail
  bool reached;         // the operation reached it (in a sweep: it failed); false on the last run
  AllocationSite site;  // where it was (when `failed`)
  // Where a failed libpng heap allocation was among its pass's (1 = the first), else 0: a
  // read that starts again on libpng's path has a second pass.
  uint64_t libpng_allocation;
};

// Runs `call` with the k-th allocation failing for k = 1, 2, ... up to the first run that
// makes fewer than k allocations.  After every run, while the test has not failed, it
// checks that nothing is held that was not held before the sweep (Holdings) and hands the
// run to `check`.  Returns the number of runs in which an allocation failed.
uint64_t SweepAllocations(const std::function<void()>& call,
                          const std::function<void(const SweepRun&)>& check);

// As SweepAllocations, but the k-th allocation proceeds after `at_point` has run.  Returns
// the number of runs that reached their point.
uint64_t VisitAllocationPoints(const std::function<void()>& call,
                               const std::function<void()>& at_point,
                               const std::function<void(const SweepRun&)>& check);

enum class Operation { query, read, write };

// The code that a failure of an allocation at `site` must give.  The first two libpng
// allocations of a pass are its two records, whose loss the frame reports as MemoryError;
// after them every libpng or zlib allocation fails inside libpng, which unwinds to the
// recovery point with the operation's recovery code.  The query reports every failure as
// MemoryError.  Memory for the write's image data gives WriteError, as libpng's and zlib's
// memory does; a worker thread that cannot start, or whose memory cannot be had, is no
// failure at all.
WORD ExpectedSweepCode(Operation operation, const SweepRun& run);

}  // namespace kvt::test

#endif
