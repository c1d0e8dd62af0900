// Exhaustive allocation-failure sweeps: for each operation and each file or block of its
// sweep set, the k-th allocation fails, for k = 1, 2, ... until the operation no longer
// reaches the k-th allocation.  Every run must fail with the code of the allocation that
// failed, hold nothing afterwards, leave the folder as it was and, for the write, leave
// an existing target byte for byte as it was.  The last run, which no failure reached,
// must give what a clean call gives.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "hardening.h"
#include "seams.h"
#include "test_files.h"

namespace kvt::test {
namespace {

enum class Operation { query, read, write };

// The code that a failure of an allocation at `site` must give.  The first two libpng
// allocations of a pass are its two records, whose loss the frame reports as
// MemoryError; after them every libpng or zlib allocation fails inside libpng, which
// unwinds to the recovery point with the operation's recovery code.  The write's image
// data gives the code that libpng's and zlib's memory for the rows gave, and a worker
// thread that cannot start is no failure at all.
WORD ExpectedCode(Operation operation, AllocationSite site, int libpng_allocation) {
  if (operation == Operation::query) return KVTPNG32_MEMORY_ERROR;
  if (site == AllocationSite::worker_thread) return KVTPNG32_NO_ERROR;
  if (site == AllocationSite::image_data) return KVTPNG32_WRITE_ERROR;
  if (site == AllocationSite::libpng_heap && libpng_allocation > 2) {
    return operation == Operation::read ? KVTPNG32_FORMAT_ERROR : KVTPNG32_WRITE_ERROR;
  }
  return KVTPNG32_MEMORY_ERROR;
}

struct SweepCount {
  int sweeps = 0;
  uint64_t runs = 0;
  uint64_t threads_refused = 0;  // of the runs
};

void Report(const char* what, const SweepCount& count) {
  std::cout << "[ sweeps   ] " << what << ": " << count.sweeps << " sweeps, " << count.runs
            << " runs with one failed allocation each";
  if (count.threads_refused) std::cout << " (" << count.threads_refused << " of a thread)";
  std::cout << "\n";
}

std::vector<uint8_t> BytesOf(HGLOBAL block) {
  return block ? BlockContents(block) : std::vector<uint8_t>{};
}

void SweepReadSide(Operation operation) {
  const bool query = operation == Operation::query;
  TempDir dir;
  SweepCount count;
  for (const SweepFile& file : ReadSweepSet()) {
    SCOPED_TRACE(file.name);
    const std::string path = dir.Path(file.name + ".png");
    WriteFile(path, file.bytes);
    auto call = [&] {
      return query ? PNGGetFileInformation(path.c_str()) : PNGReadGraphicFile(path.c_str());
    };

    HGLOBAL clean = call();
    const WORD clean_code = PNGGetLastError();
    ASSERT_EQ(clean_code, query ? file.query_outcome : file.read_outcome);
    const std::vector<uint8_t> clean_bytes = BytesOf(clean);
    GlobalFree(clean);

    const Holdings before = Now();
    int libpng_allocations = 0;
    for (uint64_t k = 1;; ++k) {
      FailNthAllocation(k);
      HGLOBAL block = call();
      const bool reached = AllocationsSeen() >= k;
      const AllocationSite site = FailedAllocationSite();
      FailNthAllocation(0);
      const WORD code = PNGGetLastError();
      const std::vector<uint8_t> bytes = BytesOf(block);
      GlobalFree(block);
      ASSERT_EQ(Now(), before) << "allocation " << k << " left something held";
      if (!reached) {
        EXPECT_EQ(code, clean_code);
        EXPECT_EQ(bytes, clean_bytes) << "the run without a failure differs from a clean call";
        break;
      }
      ++count.runs;
      if (site == AllocationSite::libpng_heap) ++libpng_allocations;
      ASSERT_EQ(block, nullptr) << "allocation " << k << " failed, yet a block came back";
      ASSERT_EQ(code, ExpectedCode(operation, site, libpng_allocations))
          << "allocation " << k << " (site " << static_cast<int>(site) << ")";
      ASSERT_LT(k, 5000u) << "the sweep does not end";
    }
    ++count.sweeps;
  }
  EXPECT_EQ(LeaksFound(), 0);
  Report(query ? "query" : "read", count);
}

TEST(AllocationSweep, EveryFailedAllocationOfTheQueryReleasesEverything) {
  SweepReadSide(Operation::query);
}

TEST(AllocationSweep, EveryFailedAllocationOfTheReadReleasesEverything) {
  SweepReadSide(Operation::read);
}

// The write, for a new target and for one that exists: no run may change the existing
// file or leave a temporary file, and the caller's block keeps its bytes and lock count.
// A run whose failed allocation was a worker thread's start must give the clean file.
TEST(AllocationSweep, EveryFailedAllocationOfTheWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir.Path("target.png");
  const std::vector<uint8_t> old_file = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
  // A fixed number, so that the sweep is the same on every machine.
  const ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  SweepCount count;
  for (const SweepBlock& sweep : WriteSweepSet()) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(sweep.name + (existing ? ", replacing a file" : ", new file"));
      HGLOBAL block = BlockFrom(sweep.bytes);
      GlobalLock(block);  // the caller's own lock, which must survive every call
      ASSERT_EQ(PNGWriteGraphicFile(target.c_str(), block), 1);
      const std::vector<uint8_t> clean_file = ReadFile(target);
      std::remove(target.c_str());
      if (existing) WriteFile(target, old_file);
      const std::vector<std::string> listing = ListFolder(dir.path);
      const Holdings before = Now();
      int libpng_allocations = 0;
      for (uint64_t k = 1;; ++k) {
        FailNthAllocation(k);
        const WORD result = PNGWriteGraphicFile(target.c_str(), block);
        const bool reached = AllocationsSeen() >= k;
        const AllocationSite site = FailedAllocationSite();
        FailNthAllocation(0);
        const WORD code = PNGGetLastError();
        ASSERT_EQ(Now(), before) << "allocation " << k << " left something held";
        ASSERT_EQ(LockCount(block), 1u) << "allocation " << k;
        ASSERT_EQ(BlockContents(block), sweep.bytes) << "allocation " << k;
        if (!reached) {
          ASSERT_EQ(result, 1) << "the run without a failure, code " << code;
          EXPECT_EQ(ListFolder(dir.path), std::vector<std::string>{"target.png"});
          EXPECT_NE(ReadFile(target), old_file);
          break;
        }
        ++count.runs;
        if (site == AllocationSite::libpng_heap) ++libpng_allocations;
        ASSERT_EQ(code, ExpectedCode(Operation::write, site, libpng_allocations))
            << "allocation " << k << " (site " << static_cast<int>(site) << ")";
        if (site == AllocationSite::worker_thread) {
          ++count.threads_refused;
          ASSERT_EQ(result, 1) << "allocation " << k;
          ASSERT_EQ(ReadFile(target), clean_file) << "allocation " << k << ": fewer threads";
          std::remove(target.c_str());
          if (existing) WriteFile(target, old_file);
          continue;
        }
        ASSERT_EQ(result, 0) << "allocation " << k << " failed, yet the write succeeded";
        ASSERT_EQ(ListFolder(dir.path), listing) << "allocation " << k;
        if (existing) {
          ASSERT_EQ(ReadFile(target), old_file) << "allocation " << k;
        }
        ASSERT_LT(k, 5000u) << "the sweep does not end";
      }
      ++count.sweeps;
      GlobalUnlock(block);
      GlobalFree(block);
    }
  }
  EXPECT_GT(count.threads_refused, 0u) << "the sweep reaches the parallel write";
  EXPECT_EQ(LeaksFound(), 0);
  Report("write", count);
}

}  // namespace
}  // namespace kvt::test
