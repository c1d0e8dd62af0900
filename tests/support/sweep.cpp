#include "sweep.h"

#include <gtest/gtest.h>

#include "holdings.h"

namespace kvt::test {

uint64_t SweepAllocations(const std::function<void()>& call,
                          const std::function<void(const SweepRun&)>& check) {
  const Holdings before = Now();
  int libpng_allocations = 0;
  uint64_t failed_runs = 0;
  for (uint64_t k = 1;; ++k) {
    FailNthAllocation(k);
    call();
    const bool failed = AllocationsSeen() >= k;
    const AllocationSite site = FailedAllocationSite();
    FailNthAllocation(0);
    if (failed && site == AllocationSite::libpng_heap) ++libpng_allocations;
    EXPECT_EQ(Now(), before) << "allocation " << k << " left something held";
    if (testing::Test::HasFailure()) return failed_runs;
    check(SweepRun{k, failed, site, libpng_allocations});
    if (!failed || testing::Test::HasFailure()) return failed_runs;
    ++failed_runs;
    if (k >= 5000) {
      ADD_FAILURE() << "the sweep does not end";
      return failed_runs;
    }
  }
}

WORD ExpectedSweepCode(Operation operation, const SweepRun& run) {
  if (operation == Operation::query) return KVTPNG32_MEMORY_ERROR;
  if (run.site == AllocationSite::worker_thread) return KVTPNG32_NO_ERROR;
  if (run.site == AllocationSite::image_data) return KVTPNG32_WRITE_ERROR;
  if (run.site == AllocationSite::libpng_heap && run.libpng_allocations > 2) {
    return operation == Operation::read ? KVTPNG32_FORMAT_ERROR : KVTPNG32_WRITE_ERROR;
  }
  return KVTPNG32_MEMORY_ERROR;
}

}  // namespace kvt::test
