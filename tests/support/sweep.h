// sweep.h: the one allocation-failure sweep of the gtest suites.
//
// Failing the k-th allocation, for k = 1, 2, ... until the operation no longer reaches
// the k-th, takes every exit that exhausted memory can cause, in libpng and zlib too.
#ifndef KVTPNG32_TESTS_SUPPORT_SWEEP_H
#define KVTPNG32_TESTS_SUPPORT_SWEEP_H

#include <cstdint>
#include <functional>

#include "kvtpng32.h"
#include "seams.h"

namespace kvt::test {

struct SweepRun {
  uint64_t k;              // the allocation armed to fail
  bool failed;             // the operation reached it, so it failed; false on the last run
  AllocationSite site;     // where it was (when `failed`)
  int libpng_allocations;  // failed libpng heap allocations so far, this one included
};

// Runs `call` with the k-th allocation failing for k = 1, 2, ... up to the first run that
// makes fewer than k allocations.  After every run, while the test has not failed, it
// checks that nothing is held that was not held before the sweep (Holdings) and hands the
// run to `check`.  Returns the number of runs in which an allocation failed.
uint64_t SweepAllocations(const std::function<void()>& call,
                          const std::function<void(const SweepRun&)>& check);

enum class Operation { query, read, write };

// The code that a failure of an allocation at `site` must give.  The first two libpng
// allocations of a pass are its two records, whose loss the frame reports as MemoryError;
// after them every libpng or zlib allocation fails inside libpng, which unwinds to the
// recovery point with the operation's recovery code.  The query reports every failure as
// MemoryError.  The write's image data gives the code that libpng's and zlib's memory for
// the rows gave, and a worker thread that cannot start is no failure at all.
WORD ExpectedSweepCode(Operation operation, const SweepRun& run);

}  // namespace kvt::test

#endif
