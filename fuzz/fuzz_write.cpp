// Fuzz target: the write on arbitrary blocks.
//
// The input is the whole block: a header, a colour table and pixels as the fuzzer made
// them, in a global block of exactly the input's size.  The target file exists before
// every call, so that each failure can be seen to leave it as it was.
//
// Checked on every call: the block has its lock count and its bytes afterwards; nothing
// is held and the folder holds the target alone.  A block of the form the module writes
// must be written, any other refused with its code, before anything is touched.  A file
// written is a PNG of the expected chunks that reads back to the block's pixels and
// colour table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "dib_layout.h"
#include "fuzz_support.h"
#include "written_file.h"

namespace {

using namespace kvt::fuzz;

struct BlockForm {
  bool unsupported;  // a form the module does not write: UnsupportedFunction
  bool malformed;    // a block that does not hold what it declares: MemoryError
  BITMAPINFOHEADER header;
};

// The form of a block, stated independently of the module's own checks.
BlockForm ClassifyBlock(const uint8_t* data, size_t size) {
  BlockForm form{};
  if (size < sizeof(BITMAPINFOHEADER)) {
    form.malformed = true;
    return form;
  }
  std::memcpy(&form.header, data, sizeof form.header);
  const BITMAPINFOHEADER& h = form.header;
  const unsigned bits = h.biBitCount;
  const bool known_bits = bits == 1 || bits == 4 || bits == 8 || bits == 24;
  form.unsupported = !known_bits || h.biCompression != BI_RGB;
  if (h.biWidth < 1 || h.biHeight < 1) form.malformed = true;
  if (known_bits && bits <= 8 && (h.biSize != 40 || h.biClrUsed != (1u << bits))) {
    form.malformed = true;
  }
  if (known_bits && !form.malformed) {
    if (h.biSize < 40 || kvt::test::DeclaredBlockBytes(h) > size) form.malformed = true;
  }
  return form;
}

// The file reads back to the block's pixels (the bits of each row that hold pixels) and,
// for indexed blocks, to its colour table.
void CheckReadsBack(const std::string& path, const uint8_t* data, const BITMAPINFOHEADER& src) {
  HGLOBAL read = PNGReadGraphicFile(path.c_str());
  FUZZ_CHECK(read != nullptr, "the written file does not read back");
  const BITMAPINFOHEADER h = CheckReturnedBlock(read, true);
  FUZZ_CHECK(h.biWidth == src.biWidth && h.biHeight == src.biHeight,
             "the file reads back to another size");
  FUZZ_CHECK(h.biBitCount == src.biBitCount, "the file reads back to another bit count");
  HGLOBAL query = PNGGetFileInformation(path.c_str());
  FUZZ_CHECK(query != nullptr, "the query refuses the written file");
  CheckQueryAgreesWithRead(query, read);
  GlobalFree(query);

  const auto* back = static_cast<const uint8_t*>(GlobalLock(read));
  const unsigned bits = src.biBitCount;
  const uint32_t colors = kvt::test::TableEntriesOf(bits);
  for (uint32_t i = 0; i < colors; ++i) {
    FUZZ_CHECK(std::memcmp(back + 40 + 4 * i, data + 40 + 4 * i, 3) == 0,
               "colour-table entry " + std::to_string(i) + " does not read back");
  }
  const uint64_t width = static_cast<uint64_t>(src.biWidth);
  const uint64_t height = static_cast<uint64_t>(src.biHeight);
  const uint64_t stride = kvt::test::StrideOf(bits, width);
  const uint64_t used_bits = bits * width;
  const uint64_t full_bytes = used_bits / 8;
  const unsigned last_bits = static_cast<unsigned>(used_bits % 8);
  const auto last_mask = static_cast<uint8_t>(0xFF00u >> last_bits);
  const uint64_t src_pixels = kvt::test::PixelsOffsetOf(src);
  const uint64_t back_pixels = 40 + 4ull * colors;
  for (uint64_t row = 0; row < height; ++row) {
    const uint8_t* a = data + src_pixels + row * stride;
    const uint8_t* b = back + back_pixels + row * stride;
    bool same = std::memcmp(a, b, full_bytes) == 0;
    if (last_bits) same = same && ((a[full_bytes] ^ b[full_bytes]) & last_mask) == 0;
    FUZZ_CHECK(same, "stored row " + std::to_string(row) + " does not read back");
  }
  GlobalUnlock(read);
  GlobalFree(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = ScratchFolder();
  const std::string target = folder + "/target.png";
  static const std::vector<uint8_t> kOldBytes = {'t', 'h', 'e', ' ', 'o', 'l', 'd',
                                                 ' ', 'f', 'i', 'l', 'e', '\n'};
  kvt::test::WriteFile(target, kOldBytes);

  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  FUZZ_CHECK(block != nullptr, "cannot make the block");
  if (size) {
    void* bytes = GlobalLock(block);
    std::memcpy(bytes, data, size);
    GlobalUnlock(block);
  }
  const BlockForm form = ClassifyBlock(data, size);

  const kvt::test::Holdings before = kvt::test::Now();
  kvt::test::StartMeasuringMemory(false);
  const WORD result = PNGWriteGraphicFile(target.c_str(), block);
  const WORD code = PNGGetLastError();
  const kvt::test::MemoryUse use = kvt::test::StopMeasuringMemory();
  // The block is the caller's; the write itself needs libpng's working set only.
  CheckHeapUse(use, 0, "the write");
  CheckNothingLeft(before, "the write");
  FUZZ_CHECK(kvt::test::LockCount(block) == 0, "the write left the block locked");
  if (size) {
    const void* bytes = GlobalLock(block);
    FUZZ_CHECK(std::memcmp(bytes, data, size) == 0, "the write changed the block");
    GlobalUnlock(block);
  }
  FUZZ_CHECK(kvt::test::ListFolder(folder) == std::vector<std::string>{"target.png"},
             "the write left another file in the folder");

  if (form.unsupported || form.malformed) {
    FUZZ_CHECK(result == 0, "the write accepted a block outside the form it writes");
    const bool code_fits = (form.unsupported && code == KVTPNG32_UNSUPPORTED_FUNCTION) ||
                           (form.malformed && code == KVTPNG32_MEMORY_ERROR);
    FUZZ_CHECK(code_fits, "the write refused a block with code " + std::to_string(code));
    FUZZ_CHECK(kvt::test::ReadFile(target) == kOldBytes, "a refused block changed the target");
  } else {
    FUZZ_CHECK(result == 1,
               "the write failed on a block of the form it writes, code " + std::to_string(code));
    FUZZ_CHECK(code == KVTPNG32_NO_ERROR, "a successful write recorded a failure code");
    const std::vector<uint8_t> file = kvt::test::ReadFile(target);
    // Taken apart by the test suite's own chunk walker, zlib and unfilter (no libpng, no
    // code of the module), unlike the read-back this cannot be fooled by a fault that the
    // read and the write share.
    const std::string difference =
        kvt::test::WrittenFileDifference(file, std::vector<uint8_t>(data, data + size));
    FUZZ_CHECK(difference.empty(), "the written file is not the block's: " + difference);
    // Wider or taller images are written, but the read refuses them.
    if (form.header.biWidth <= 65535 && form.header.biHeight <= 65535) {
      CheckReadsBack(target, data, form.header);
    }
  }
  GlobalFree(block);
  return 0;
}
