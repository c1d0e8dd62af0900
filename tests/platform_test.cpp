// Global memory: the handle rules a host relies on, and lazily zero-filled large blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blocks.h"
#include "input_file.h"
#include "kvtpng32_platform.h"
#include "process.h"
#include "seams.h"
#include "test_files.h"

namespace {

using kvt::test::ResidentBytes;

// Blocks are counted against a starting value, not zero, so blocks already live when the test
// begins don't upset the result.
TEST(GlobalMemory, AllocLockUnlockFreeRoundTrip) {
  const uint64_t live_before = kvt::LiveGlobalBlocks();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DISCARDABLE, 1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(kvt::LiveGlobalBlocks(), live_before + 1);
  EXPECT_EQ(GlobalSize(block), 1000u);
  // Exact equality shows that the moveable and zero-fill flags are not reported back, and that the
  // lock count in the low byte is still zero.
  EXPECT_EQ(GlobalFlags(block), GMEM_DISCARDABLE);

  auto* first = static_cast<uint8_t*>(GlobalLock(block));
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(first[i], 0) << "zero-filled at " << i;
  std::memset(first, 0xAB, 1000);
  auto* second = static_cast<uint8_t*>(GlobalLock(block));
  EXPECT_EQ(first, second) << "the address is stable across locks";
  EXPECT_EQ(kvt::test::LockCount(block), 2u);
  // Two locks are held here, so three unlocks give non-zero, 0 and 0: a return of 0 doesn't tell
  // the last unlock from one too many.
  EXPECT_NE(GlobalUnlock(block), 0) << "one lock remains";
  EXPECT_EQ(GlobalUnlock(block), 0) << "last unlock";
  EXPECT_EQ(GlobalUnlock(block), 0) << "not locked";
  // This lock is deliberately left unpaired, so the free below gets a block whose count is 1.
  EXPECT_EQ(static_cast<uint8_t*>(GlobalLock(block))[999], 0xAB) << "contents survive unlock";
  EXPECT_EQ(GlobalFree(block), nullptr) << "frees a locked block too";
  EXPECT_EQ(kvt::LiveGlobalBlocks(), live_before);
}

TEST(GlobalMemory, InvalidHandlesFailWithoutTouchingMemory) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(GlobalFree(block), nullptr);
  // The freed slot is reused at once; the stale handle must not name the new block.
  HGLOBAL reused = GlobalAlloc(GMEM_MOVEABLE, 32);
  ASSERT_NE(reused, nullptr);
  EXPECT_NE(reused, block);

  int on_stack = 0;
  // A freed handle, the address of a live variable that is no block, and two integers cast to
  // handles.
  const HGLOBAL invalid[] = {block, reinterpret_cast<HGLOBAL>(&on_stack),
                             reinterpret_cast<HGLOBAL>(uintptr_t{0xFFFFFF}),
                             reinterpret_cast<HGLOBAL>(uintptr_t{1})};
  for (HGLOBAL handle : invalid) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
    // An invented value could happen to equal the live handle; the loop would then free that block
    // and break the size check after it.
    if (handle == reused) continue;
    EXPECT_EQ(GlobalLock(handle), nullptr);
    EXPECT_EQ(GlobalUnlock(handle), 0);
    EXPECT_EQ(GlobalSize(handle), 0u);
    EXPECT_EQ(GlobalFlags(handle), GMEM_INVALID_HANDLE);
    // Success is reported as null, so getting the handle back is the failure result. Null itself
    // therefore gives null below.
    EXPECT_EQ(GlobalFree(handle), handle) << "an invalid handle comes back";
  }
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
  EXPECT_EQ(GlobalSize(nullptr), 0u);
  EXPECT_EQ(GlobalSize(reused), 32u) << "the live block is untouched";
  EXPECT_EQ(GlobalFree(reused), nullptr);
}

TEST(GlobalMemory, ZeroByteBlockAndLockLimit) {
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GlobalSize(empty), 0u);
  // A zero-byte block has a valid handle but no address, so a null lock result alone doesn't prove
  // the handle bad.
  EXPECT_EQ(GlobalLock(empty), nullptr);
  EXPECT_TRUE(GlobalFlags(empty) & GMEM_DISCARDED);
  EXPECT_EQ(GlobalFree(empty), nullptr);

  HGLOBAL block = GlobalAlloc(GMEM_FIXED, 8);
  ASSERT_NE(block, nullptr);
  // Locks 0 to 254 bring the count to 255. The next one must fail and leave the count there
  // instead of wrapping to 0.
  for (int i = 0; i < 255; ++i) ASSERT_NE(GlobalLock(block), nullptr) << "lock " << i;
  EXPECT_EQ(GlobalLock(block), nullptr) << "the count stops at 255";
  EXPECT_EQ(kvt::test::LockCount(block), 255u);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(GlobalMemory, AllocationSeamFailsTheArmedAllocationOnly) {
  kvt::FailNthAllocation(2);
  HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, 8);
  HGLOBAL second = GlobalAlloc(GMEM_MOVEABLE, 8);
  HGLOBAL third = GlobalAlloc(GMEM_MOVEABLE, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  // The refused call is counted too: two successes and one failure make 3.
  EXPECT_EQ(kvt::AllocationsSeen(), 3u);
  kvt::FailNthAllocation(0);
  GlobalFree(first);
  GlobalFree(third);
}

// A block of the largest size an image may need is zero-filled without its pages being
// touched: allocating it costs address space, not memory.
TEST(GlobalMemory, LargeZeroFilledBlockIsLazy) {
  // The cast comes before the shift because 3 << 30 overflows a 32-bit int, while 3,221,225,472
  // still fits an unsigned 32-bit size.
  constexpr SIZE_T kBytes = SIZE_T{3} << 30;
  const uint64_t resident_before = ResidentBytes();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kBytes);
  if (!block) GTEST_SKIP() << "no address space for a 3 GiB block on this machine";
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  // Reading two single bytes touches only the pages around them. Filling the block by hand would
  // make all 3 GiB resident, twelve times the limit checked below.
  EXPECT_EQ(bytes[kBytes - 1], 0);
  EXPECT_EQ(bytes[kBytes / 2], 0);
  EXPECT_LT(ResidentBytes(), resident_before + (SIZE_T{256} << 20));
  GlobalFree(block);
}

// Image-sized blocks, allocated and freed one after another as a host reading file after
// file does: each new block is zero-filled again, and a freed block's memory goes back to
// the system instead of staying with the process.
TEST(GlobalMemory, LargeBlocksComeZeroedAndReturnTheirMemory) {
  // The extra 40 bytes keep the size from being a multiple of 4096, so the last comparison below
  // covers 40 bytes, not a whole step.
  constexpr SIZE_T kBytes = (SIZE_T{24} << 20) + 40;
  const uint64_t resident_before = ResidentBytes();
  for (int round = 0; round < 3; ++round) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kBytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), kBytes);
    auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    std::vector<uint8_t> zero(4096, 0);
    for (SIZE_T at = 0; at < kBytes; at += zero.size()) {
      const SIZE_T length = std::min<SIZE_T>(zero.size(), kBytes - at);
      ASSERT_EQ(std::memcmp(bytes + at, zero.data(), length), 0) << "round " << round;
    }
    // Dirtying every byte makes all pages resident and leaves non-zero contents, which the next
    // round would find if memory were reused without clearing.
    std::memset(bytes, 0xA5, kBytes);
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), nullptr);
    // The baseline predates the loop, so growth adds up over the rounds; keeping even one 24 MiB
    // block would pass the 8 MiB limit.
    EXPECT_LT(ResidentBytes(), resident_before + (SIZE_T{8} << 20)) << "round " << round;
  }
}

TEST(GlobalMemory, ThreadsAllocateAndFreeConcurrently) {
  const uint64_t live_before = kvt::LiveGlobalBlocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it while threads
    // run.
    threads.emplace_back([t] {
      std::vector<HGLOBAL> held;
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 64 and never reach 0, so the first byte can always be written.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(1 + (i % 64)));
        ASSERT_NE(block, nullptr);
        auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
        // The owner's number marks the block; if two threads were given the same memory, the check
        // before a free could find the other's mark.
        bytes[0] = static_cast<uint8_t>(t);
        GlobalUnlock(block);
        held.push_back(block);
        // Freeing from the middle mixes the order of frees with allocations. Each thread frees 667
        // blocks here and the remaining 1333 after the loop.
        if (i % 3 == 0) {
          HGLOBAL victim = held[held.size() / 2];
          ASSERT_EQ(static_cast<uint8_t*>(GlobalLock(victim))[0], t);
          ASSERT_EQ(GlobalFree(victim), nullptr);
          held.erase(held.begin() + static_cast<long>(held.size() / 2));
        }
      }
      for (HGLOBAL block : held) ASSERT_EQ(GlobalFree(block), nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kvt::LiveGlobalBlocks(), live_before);
}

// Reads at an offset: what the file holds there, fewer bytes at its end and none past
// it, from eight threads at once, and the stream reads on where it was.
TEST(InputFile, ReadsAtAnOffsetWithoutMovingTheStream) {
  kvt::test::TempDir dir;
  const std::string path = dir.Path("input.bin");
  std::vector<uint8_t> bytes(300000);
  // The second term keeps the pattern from repeating every 256 bytes: offset 0 holds 0 but offset
  // 256 holds 1, so a read from the wrong place shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  kvt::test::WriteFile(path, bytes);
  FILE* stream = nullptr;
  ASSERT_EQ(kvt::OpenInputFile(path.c_str(), &stream), kvt::InputOpen::opened);
  uint8_t first[10];
  // Moves the stream to offset 10 before the positioned reads, so that the last read can prove it
  // is still there.
  ASSERT_EQ(std::fread(first, 1, sizeof first, stream), sizeof first);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> got(5000);
      // Starts 997 bytes apart make the threads' 5000-byte ranges overlap, and the bound keeps
      // every read whole: each thread makes ten.
      for (uint64_t at = t * 997; at + got.size() <= bytes.size(); at += 31013) {
        ASSERT_EQ(kvt::ReadInputAt(stream, at, got.data(), got.size()), got.size());
        ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<long>(at)))
            << "at " << at;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uint8_t tail[100];
  EXPECT_EQ(kvt::ReadInputAt(stream, bytes.size() - 40, tail, sizeof tail), 40u);
  EXPECT_TRUE(std::equal(tail, tail + 40, bytes.end() - 40));
  EXPECT_EQ(kvt::ReadInputAt(stream, bytes.size(), tail, sizeof tail), 0u);
  EXPECT_EQ(kvt::ReadInputAt(stream, uint64_t{1} << 62, tail, sizeof tail), 0u);
  uint8_t next[10];
  ASSERT_EQ(std::fread(next, 1, sizeof next, stream), sizeof next);
  EXPECT_TRUE(std::equal(next, next + 10, bytes.begin() + 10)) << "the stream read on";
  std::fclose(stream);
}

}  // namespace
