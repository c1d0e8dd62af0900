/*
 * Turns a fuzz input into a path the module can open, and checks what the module's calls return
 * and leave behind. A target gets its path first, takes a snapshot of what is held, makes its
 * calls under memory measurement, then passes blocks, heap figures and snapshot to the checks
 * here. A check that does not hold ends in one function that prints and aborts, so the checks
 * return nothing to test and may leave a block locked on failure. The input file and the scratch
 * folder are created on first use and shared by later inputs in the process.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "dib_layout.h"

namespace kvt::fuzz {

void Fail(const char* file, int line, const std::string& what) {
  // The file and line are those of the FUZZ_CHECK that failed, since the macro expands at its
  // caller.
  std::fprintf(stderr, "\n==kvtpng32 fuzz check failed== %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

int OpenInputFile() {
#ifdef MFD_CLOEXEC
  const int memory_file = memfd_create("kvtpng32-fuzz-input", MFD_CLOEXEC);
  if (memory_file >= 0) return memory_file;
#endif
  // A writable array, because mkstemp replaces the X's in place. This is reached also when
  // memfd_create exists but fails at run time.
  char pattern[] = "/tmp/kvtpng32-fuzz-input-XXXXXX";
  const int file = mkstemp(pattern);
  FUZZ_CHECK(file >= 0, "cannot create an input file");
  unlink(pattern);  // reached through /proc/self/fd only
  return file;
}

}  // namespace

// The returned pointer stays valid for the whole process, but the next call replaces the contents
// behind it. A size of 0 gives an empty file.
const char* PathHoldingBytes(const uint8_t* data, size_t size) {
  static const int file = OpenInputFile();
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  // Without this, an input shorter than the last one would keep the old tail.
  FUZZ_CHECK(ftruncate(file, 0) == 0, "cannot empty the input file");
  size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(file, data + written, size - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; accepting it would loop forever.
    FUZZ_CHECK(n > 0, "cannot write the input file");
    written += static_cast<size_t>(n);
  }
  return path.c_str();
}

const std::string& ScratchFolder() {
  static const kvt::test::TempDir folder(true);
  return folder.path;
}

// Blocks made after `before` was taken must be freed first, while one made earlier, such as the
// write target's input, is in both snapshots.
void CheckNothingLeft(const kvt::test::Holdings& before, const char* operation) {
  const std::string difference = kvt::test::HoldingsDifference(before, kvt::test::Now());
  FUZZ_CHECK(difference.empty(), std::string(operation) + " left something held: " + difference);
}

BITMAPINFOHEADER CheckReturnedBlock(HGLOBAL block, bool full_block) {
  // Comes first because the later calls need a live handle.
  FUZZ_CHECK((GlobalFlags(block) & GMEM_INVALID_HANDLE) == 0,
             "the returned handle is not a live block");
  FUZZ_CHECK(kvt::test::LockCount(block) == 0, "the returned block is locked");
  const uint64_t size = GlobalSize(block);
  FUZZ_CHECK(size >= sizeof(BITMAPINFOHEADER), "the block is smaller than its header");

  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  FUZZ_CHECK(bytes != nullptr, "the returned block cannot be locked");
  BITMAPINFOHEADER h;
  std::memcpy(&h, bytes, sizeof h);

  FUZZ_CHECK(h.biSize == 40, "biSize is not 40");
  FUZZ_CHECK(h.biWidth >= 1 && h.biWidth <= 65535, "biWidth out of range");
  FUZZ_CHECK(h.biHeight >= 1 && h.biHeight <= 65535, "biHeight out of range");
  FUZZ_CHECK(h.biPlanes == 1, "biPlanes is not 1");
  const unsigned bits = h.biBitCount;
  FUZZ_CHECK(bits == 1 || bits == 4 || bits == 8 || bits == 24, "odd biBitCount");
  FUZZ_CHECK(h.biCompression == BI_RGB, "biCompression is not BI_RGB");
  const uint32_t colors = kvt::test::TableEntriesOf(bits);
  FUZZ_CHECK(h.biClrUsed == colors, "biClrUsed does not match the bit count");
  FUZZ_CHECK(h.biClrImportant == colors, "biClrImportant does not match the bit count");
  FUZZ_CHECK(h.biXPelsPerMeter == 0 && h.biYPelsPerMeter == 0, "pels per metre are not 0");

  // 64-bit arithmetic is needed: 65,535 x 65,535 pixels at 24 bits take about 12.9 billion bytes.
  const uint64_t width = static_cast<uint64_t>(h.biWidth);
  const uint64_t height = static_cast<uint64_t>(h.biHeight);
  const uint64_t stride = kvt::test::StrideOf(bits, width);
  const uint64_t table_end = kvt::test::PixelsOffsetOf(h);
  const uint64_t pixels = full_block ? stride * height : 0;
  // Must precede the loops below, which index the table and rows by the header's figures and would
  // otherwise run past the block.
  FUZZ_CHECK(size == table_end + pixels, "block size " + std::to_string(size) +
                                             " does not match its header (" +
                                             std::to_string(table_end + pixels) + ")");
  FUZZ_CHECK(h.biSizeImage == pixels, "biSizeImage does not match the pixel area");
  for (uint32_t i = 0; i < colors; ++i) {
    FUZZ_CHECK(bytes[40 + 4 * i + 3] == 0, "a colour-table entry has rgbReserved set");
  }

  if (full_block) {
    const uint64_t used_bits = bits * width;
    const uint64_t used_bytes = kvt::test::PackedRowBytes(bits, width);
    // Ten pixels of 1 bit fill 2 bytes with 6 bits to spare, so the mask is 0x3F. At 24 bits
    // nothing is spare and the mask is 0.
    const unsigned spare_bits = static_cast<unsigned>(used_bytes * 8 - used_bits);
    const auto spare_mask = static_cast<uint8_t>((1u << spare_bits) - 1);
    for (uint64_t row = 0; row < height; ++row) {
      const uint8_t* r = bytes + table_end + row * stride;
      FUZZ_CHECK((r[used_bytes - 1] & spare_mask) == 0,
                 "stored row " + std::to_string(row) + " has bits set past its last pixel");
      for (uint64_t i = used_bytes; i < stride; ++i) {
        FUZZ_CHECK(r[i] == 0, "stored row " + std::to_string(row) + " has padding that is not 0");
      }
    }
  }
  GlobalUnlock(block);
  FUZZ_CHECK(kvt::test::LockCount(block) == 0, "checking left the block locked");
  return h;
}

// The full block is first cut down to the form a query returns, so the two can be compared byte
// for byte.
void CheckQueryAgreesWithRead(HGLOBAL query, HGLOBAL read) {
  const std::string difference = kvt::test::BlockDifference(
      kvt::test::BlockContents(query), kvt::test::HeaderBlockOf(kvt::test::BlockContents(read)));
  FUZZ_CHECK(difference.empty(), "the query and the read give other blocks: " + difference);
}

void CheckHeapUse(const kvt::test::MemoryUse& use, uint64_t legal_block, const char* operation) {
  if (!use.measured) return;
  // The larger of the two, not their sum: for a 20 MiB block a single allocation may reach 20 MiB
  // and the total 28 MiB. With no legal block both limits are 8 MiB.
  const uint64_t largest_allowed = std::max(legal_block, kWorkingSetBytes);
  FUZZ_CHECK(use.largest_allocation <= largest_allowed,
             std::string(operation) + " allocated " + std::to_string(use.largest_allocation) +
                 " bytes at once; the file's block needs " + std::to_string(legal_block));
  FUZZ_CHECK(use.peak_heap_growth <= legal_block + kWorkingSetBytes,
             std::string(operation) + " held " + std::to_string(use.peak_heap_growth) +
                 " bytes; the file's block needs " + std::to_string(legal_block));
}

// Call it before any other module call that could record a new code.
void CheckLastError(WORD expected, const char* operation) {
  const WORD code = PNGGetLastError();
  FUZZ_CHECK(code == expected, std::string(operation) + " recorded code " + std::to_string(code) +
                                   ", expected " + std::to_string(expected));
}

}  // namespace kvt::fuzz
