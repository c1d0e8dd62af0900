/*
 * Repeats a call, arming a seam one allocation later each time, until a run ends before reaching
 * the armed one. Both public sweeps share this loop and differ only in how they arm the seam. What
 * is held after each run is compared with the start before the caller's check sees the run, and a
 * failure in either ends the sweep.
 */
#include "sweep.h"

#include <gtest/gtest.h>

#include "holdings.h"

namespace kvt::test {
namespace {

// Runs one call for each allocation point, `arm(k)` setting the seam up for the k-th.
uint64_t RunAtEveryAllocation(const std::function<void(uint64_t)>& arm,
                              const std::function<void()>& call,
                              const std::function<void(const SweepRun&)>& check) {
  const Holdings before = Now();
  uint64_t reached_runs = 0;
  // A call that makes three allocations in each run is run four times: k = 4 is not reached,
  // `check` still sees that run, and 3 is returned.
  for (uint64_t k = 1;; ++k) {
    arm(k);
    call();
    const bool reached = AllocationsSeen() >= k;
    const AllocationSite site = FailedAllocationSite();
    const uint64_t libpng_allocation = LibpngAllocationOfFailure();
    FailNthAllocation(0);
    EXPECT_EQ(Now(), before) << "allocation " << k << " left something held";
    if (testing::Test::HasFailure()) return reached_runs;
    check(SweepRun{k, reached, site, libpng_allocation});
    if (!reached || testing::Test::HasFailure()) return reached_runs;
    ++reached_runs;
    if (k >= 5000) {
      ADD_FAILURE() << "the sweep does not end";
      return reached_runs;
    }
  }
}

void RunAtPoint(void* at_point) {
  (*static_cast<const std::function<void()>*>(at_point))();
}

}  // namespace

uint64_t SweepAllocations(const std::function<void()>& call,
                          const std::function<void(const SweepRun&)>& check) {
  return RunAtEveryAllocation([](uint64_t k) { FailNthAllocation(k); }, call, check);
}

uint64_t VisitAllocationPoints(const std::function<void()>& call,
                               const std::function<void()>& at_point,
                               const std::function<void(const SweepRun&)>& check) {
  return RunAtEveryAllocation(
      [&at_point](uint64_t k) {
        // The seam takes a plain function and an untyped pointer; RunAtPoint puts back the const
        // that this cast drops.
        CallAtNthAllocation(k, RunAtPoint, const_cast<std::function<void()>*>(&at_point));
      },
      call, check);
}

WORD ExpectedSweepCode(Operation operation, const SweepRun& run) {
  if (operation == Operation::query) return KVTPNG32_MEMORY_ERROR;
  if (run.site == AllocationSite::worker_thread || run.site == AllocationSite::worker_memory) {
    return KVTPNG32_NO_ERROR;
  }
  if (run.site == AllocationSite::image_write) return KVTPNG32_WRITE_ERROR;
  // The second allocation still gives the memory error below, the third the operation's own code.
  if (run.site == AllocationSite::libpng_heap && run.libpng_allocation > 2) {
    return operation == Operation::read ? KVTPNG32_FORMAT_ERROR : KVTPNG32_WRITE_ERROR;
  }
  return KVTPNG32_MEMORY_ERROR;
}

}  // namespace kvt::test
