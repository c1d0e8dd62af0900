// hardening.h: what the hardening tests share: the sweep sets, DIB blocks made from
// bytes, what a process holds, and the peak of heap and memory use around a call.
#ifndef KVTPNG32_TESTS_HARDENING_HARDENING_H
#define KVTPNG32_TESTS_HARDENING_HARDENING_H

#include <cstdint>
#include <string>
#include <vector>

#include "kvtpng32.h"
#include "png_builder.h"

namespace kvt::test {

// A PNG file to sweep and what a clean call makes of it.
struct SweepFile {
  std::string name;
  std::vector<uint8_t> bytes;
  WORD read_outcome;   // of PNGReadGraphicFile without faults
  WORD query_outcome;  // of PNGGetFileInformation without faults
};

// Every colour type and bit depth, plain and interlaced, with and without tRNS, bKGD and
// gAMA; then one file for each way a file fails (signature, header, CRC, truncation,
// missing IEND, unknown critical chunk, a skipped chunk ahead of IHDR, a size beyond the
// limits) and the chunks that are skipped.
std::vector<SweepFile> ReadSweepSet();

// A DIB block to write, as bytes.
struct SweepBlock {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Bytes of a block of the given form with pseudo-random pixels and colour table.
std::vector<uint8_t> BlockBytes(unsigned bit_count, int32_t width, int32_t height, uint32_t seed,
                                uint32_t clr_used_override = UINT32_MAX);

// 1, 4, 8 and 24 bits at several widths, a 24-bit block with two RGBQUADs ahead of its
// pixels, a block whose compressed data fills several IDAT chunks, and one whose image
// data takes several segments and threads.
std::vector<SweepBlock> WriteSweepSet();

// A new movable global block holding `bytes`.
HGLOBAL BlockFrom(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> BlockContents(HGLOBAL block);
unsigned LockCount(HGLOBAL block);

// What the process holds that an operation could leak.
struct Holdings {
  int64_t libpng_heap_blocks;
  uint64_t global_blocks;
  int descriptors;
  bool operator==(const Holdings&) const = default;
};
Holdings Now();

// Bytes of heap in use by the whole process (the sanitizer's count where there is one).
uint64_t HeapBytesInUse();
// Resident memory of the process, in bytes.
uint64_t ResidentBytes();
// Whether the sanitizer's allocator runs this process.  It keeps freed memory in a
// quarantine of up to 256 MB and writes a shadow byte for every eight bytes of a new
// block, so resident memory then says little about what the module holds.
bool UnderSanitizerAllocator();
// Whether valgrind runs this process, whose own memory use then shows in the resident set.
bool UnderValgrind();

// Heap and resident memory around a call: the largest single allocation, the peak of
// heap bytes in use above the start, and the growth of the resident set's high-water mark.
// Allocation figures need the sanitizer's allocator hooks; without them `measured` is false.
struct MemoryUse {
  bool measured = false;
  uint64_t largest_allocation = 0;
  uint64_t peak_heap_growth = 0;
  uint64_t peak_resident_growth = 0;
};
void StartMeasuringMemory();
MemoryUse StopMeasuringMemory();

// Runs `child` in a forked process and returns its exit status (or 128 + signal).  The
// child writes its findings to stderr and exits with 0 when all is well.
int RunInChild(int (*child)(void*), void* argument);

// Leaks found by LeakSanitizer since the last check; 0 where there is no LeakSanitizer.
int LeaksFound();

}  // namespace kvt::test

#endif
