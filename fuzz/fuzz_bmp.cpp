// Fuzz target: the tool's BMP reader (tools/bmp_read.h) on arbitrary bytes.
//
// Beyond the sanitizers it checks what every load must keep: a block exactly when the
// message is empty, and a message that starts with one of the outcome texts the reader
// gives otherwise; a returned block unlocked, of a kind the module writes, exactly as
// large as its header says, with black reserved bytes in its colour table and zero bits
// past each row's last pixel; a block no larger than the file's rows allow, but for
// run-length files; the heap held no more than the block and a working set; nothing held
// after the call.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bmp_read.h"
#include "dib_layout.h"
#include "error_text.h"
#include "fuzz_support.h"

namespace {

// Run-length files (biCompression 1 or 2 in a header of 40 bytes or more) may make a
// block of up to 4 GiB from a few bytes; every other file's rows are in the file.
bool RunLengthFile(const uint8_t* data, size_t size) {
  if (size < 14 + 40 || data[0] != 'B' || data[1] != 'M') return false;
  uint32_t info_bytes = 0;
  uint32_t compression = 0;
  std::memcpy(&info_bytes, data + 14, 4);
  std::memcpy(&compression, data + 30, 4);
  return info_bytes >= 40 && (compression == 1 || compression == 2);
}

void CheckBlock(HGLOBAL block, const uint8_t* data, size_t size) {
  FUZZ_CHECK(kvt::test::LockCount(block) == 0, "the returned block is locked");
  const uint64_t block_bytes = GlobalSize(block);
  FUZZ_CHECK(block_bytes >= 40, "the block is smaller than its header");
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  FUZZ_CHECK(bytes != nullptr, "the returned block cannot be locked");
  BITMAPINFOHEADER h;
  std::memcpy(&h, bytes, sizeof h);
  FUZZ_CHECK(h.biSize == 40, "biSize is not 40");
  FUZZ_CHECK(h.biWidth >= 1 && h.biHeight >= 1, "the block's width or height is not positive");
  FUZZ_CHECK(h.biPlanes == 1, "biPlanes is not 1");
  const unsigned bits = h.biBitCount;
  FUZZ_CHECK(bits == 1 || bits == 4 || bits == 8 || bits == 24, "odd biBitCount");
  FUZZ_CHECK(h.biCompression == BI_RGB, "biCompression is not BI_RGB");
  FUZZ_CHECK(h.biClrUsed == kvt::test::TableEntriesOf(bits), "biClrUsed does not fit the bits");

  const uint64_t width = static_cast<uint64_t>(h.biWidth);
  const uint64_t height = static_cast<uint64_t>(h.biHeight);
  const uint64_t stride = kvt::test::StrideOf(bits, width);
  const uint64_t table_end = kvt::test::PixelsOffsetOf(h);
  FUZZ_CHECK(h.biSizeImage == stride * height, "biSizeImage is not stride x height");
  FUZZ_CHECK(block_bytes == table_end + stride * height, "the block's size is not its header's");
  // A 16-bit pixel becomes 24 bits and a row's padding at most doubles a short row.
  FUZZ_CHECK(RunLengthFile(data, size) || stride * height <= 2 * uint64_t{size} + 8,
             "an uncompressed file made rows larger than it holds");
  for (uint32_t i = 0; i < h.biClrUsed; ++i) {
    FUZZ_CHECK(bytes[40 + 4 * i + 3] == 0, "a colour-table entry has rgbReserved set");
  }
  const uint64_t used_bytes = kvt::test::PackedRowBytes(bits, width);
  const unsigned spare_bits = static_cast<unsigned>(used_bytes * 8 - bits * width);
  const auto spare_mask = static_cast<uint8_t>((1u << spare_bits) - 1);
  for (uint64_t row = 0; row < height; ++row) {
    const uint8_t* r = bytes + table_end + row * stride;
    FUZZ_CHECK((r[used_bytes - 1] & spare_mask) == 0,
               "stored row " + std::to_string(row) + " has bits set past its last pixel");
    for (uint64_t i = used_bytes; i < stride; ++i) {
      FUZZ_CHECK(r[i] == 0, "stored row " + std::to_string(row) + " has a padding byte set");
    }
  }
  GlobalUnlock(block);
}

bool StartsWith(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = kvt::fuzz::PathHoldingBytes(data, size);
  const kvt::test::Holdings before = kvt::test::Now();

  kvt::test::StartMeasuringMemory(false);
  HGLOBAL block = nullptr;
  const std::string failure = kvt::tool::LoadBmp(path, &block);
  const kvt::test::MemoryUse use = kvt::test::StopMeasuringMemory();
  if (failure.empty()) {
    FUZZ_CHECK(block != nullptr, "no block and no message");
    CheckBlock(block, data, size);
    kvt::fuzz::CheckHeapUse(use, GlobalSize(block), "the BMP read");
  } else {
    FUZZ_CHECK(block == nullptr, "a block beside a message");
    FUZZ_CHECK(StartsWith(failure, kvt::GetErrorText(KVTPNG32_FORMAT_ERROR)) ||
                   StartsWith(failure, kvt::GetErrorText(KVTPNG32_UNSUPPORTED_FUNCTION)) ||
                   StartsWith(failure, kvt::GetErrorText(KVTPNG32_MEMORY_ERROR)),
               "an unexpected failure: " + failure);
    // Only a run-length file fails after its block is made, while its runs are read.
    kvt::fuzz::CheckHeapUse(use, RunLengthFile(data, size) ? 0xFFFFFFFFu : 0, "the BMP read");
  }
  GlobalFree(block);
  kvt::fuzz::CheckNothingLeft(before, "the BMP read");
  return 0;
}
