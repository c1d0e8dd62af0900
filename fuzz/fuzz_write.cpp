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

#include "fuzz_support.h"
#ifdef KVTPNG32_FUZZ_HAVE_DECODER
#include "png_decoder.h"
#endif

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
    const uint64_t stride = (uint64_t{bits} * static_cast<uint64_t>(h.biWidth) + 31) / 32 * 4;
    const uint64_t needed =
        uint64_t{h.biSize} + 4ull * h.biClrUsed + stride * static_cast<uint64_t>(h.biHeight);
    if (h.biSize < 40 || needed > size) form.malformed = true;
  }
  return form;
}

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Signature, IHDR, PLTE for indexed files, IDAT chunks of 8,192 bytes but the last, IEND.
void CheckChunkLayout(const std::vector<uint8_t>& file, bool indexed) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  FUZZ_CHECK(file.size() >= 8 && std::memcmp(file.data(), kSignature, 8) == 0,
             "the written file has no PNG signature");
  std::vector<std::string> types;
  std::vector<uint32_t> idat_lengths;
  size_t at = 8;
  while (at < file.size()) {
    FUZZ_CHECK(file.size() - at >= 12, "the written file ends inside a chunk");
    const uint32_t length = BigEndian32(&file[at]);
    FUZZ_CHECK(length <= file.size() - at - 12, "a written chunk runs past the end");
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    if (types.empty() || types.back() != type) types.push_back(type);
    if (type == "IDAT") idat_lengths.push_back(length);
    at += 12 + length;
  }
  const std::vector<std::string> expected =
      indexed ? std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}
              : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
  FUZZ_CHECK(types == expected, "the written file has other chunks or another order");
  for (size_t i = 0; i + 1 < idat_lengths.size(); ++i) {
    FUZZ_CHECK(idat_lengths[i] == 8192, "an IDAT chunk but the last is not 8,192 bytes");
  }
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
  const uint32_t colors = bits <= 8 ? 1u << bits : 0;
  for (uint32_t i = 0; i < colors; ++i) {
    FUZZ_CHECK(std::memcmp(back + 40 + 4 * i, data + 40 + 4 * i, 3) == 0,
               "colour-table entry " + std::to_string(i) + " does not read back");
  }
  const uint64_t width = static_cast<uint64_t>(src.biWidth);
  const uint64_t height = static_cast<uint64_t>(src.biHeight);
  const uint64_t stride = (bits * width + 31) / 32 * 4;
  const uint64_t used_bits = bits * width;
  const uint64_t full_bytes = used_bits / 8;
  const unsigned last_bits = static_cast<unsigned>(used_bits % 8);
  const auto last_mask = static_cast<uint8_t>(0xFF00u >> last_bits);
  const uint64_t src_pixels = uint64_t{src.biSize} + 4ull * src.biClrUsed;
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

#ifdef KVTPNG32_FUZZ_HAVE_DECODER
// The file, decoded by the test suite's own decoder (no libpng, no code of the module),
// holds the block's pixels: indices at 1, 4 and 8 bits with the colour table as PLTE,
// red, green, blue of each blue, green, red pixel at 24 bits.  Unlike the read-back, this
// cannot be fooled by a fault that the read and the write share.
void CheckAgainstDecoder(const std::vector<uint8_t>& file, const uint8_t* data,
                         const BITMAPINFOHEADER& src) {
  kvt::test::PngImage image;
  try {
    image = kvt::test::DecodePng(file);
  } catch (const std::exception& error) {
    Fail(__FILE__, __LINE__, std::string("the test decoder refuses the file: ") + error.what());
  }
  const unsigned bits = src.biBitCount;
  const bool indexed = bits <= 8;
  FUZZ_CHECK(image.width == static_cast<uint32_t>(src.biWidth) &&
                 image.height == static_cast<uint32_t>(src.biHeight),
             "the decoded file has another size");
  FUZZ_CHECK(image.color_type == (indexed ? kvt::test::kPalette : kvt::test::kRgb) &&
                 image.bit_depth == (indexed ? bits : 8),
             "the decoded file has another colour type or depth");
  if (indexed) {
    FUZZ_CHECK(image.palette.size() == 3u << bits, "PLTE does not have 2^bits entries");
    for (size_t i = 0; i < (1u << bits); ++i) {
      const uint8_t* quad = data + 40 + 4 * i;
      FUZZ_CHECK(image.palette[3 * i] == quad[2] && image.palette[3 * i + 1] == quad[1] &&
                     image.palette[3 * i + 2] == quad[0],
                 "PLTE entry " + std::to_string(i) + " is not the colour-table entry");
    }
  }
  const uint64_t width = static_cast<uint64_t>(src.biWidth);
  const uint64_t stride = (bits * width + 31) / 32 * 4;
  const uint64_t pixels = uint64_t{src.biSize} + 4ull * src.biClrUsed;
  for (uint64_t y = 0; y < image.height; ++y) {
    const uint8_t* row = data + pixels + stride * (image.height - 1 - y);
    for (uint64_t x = 0; x < width; ++x) {
      const uint16_t* sample = &image.samples[(y * width + x) * (indexed ? 1 : 3)];
      bool same;
      if (bits == 24) {
        same =
            sample[0] == row[3 * x + 2] && sample[1] == row[3 * x + 1] && sample[2] == row[3 * x];
      } else {
        const unsigned per_byte = 8 / bits;
        const unsigned shift = bits * (per_byte - 1 - static_cast<unsigned>(x % per_byte));
        same = sample[0] == ((row[x / per_byte] >> shift) & ((1u << bits) - 1));
      }
      FUZZ_CHECK(same, "pixel " + std::to_string(x) + ", " + std::to_string(y) +
                           " of the decoded file is not the block's");
    }
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = ScratchFolder();
  const std::string target = folder + "/target.png";
  static const std::vector<uint8_t> kOldBytes = {'t', 'h', 'e', ' ', 'o', 'l', 'd',
                                                 ' ', 'f', 'i', 'l', 'e', '\n'};
  WriteWholeFile(target, kOldBytes);

  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  FUZZ_CHECK(block != nullptr, "cannot make the block");
  if (size) {
    void* bytes = GlobalLock(block);
    std::memcpy(bytes, data, size);
    GlobalUnlock(block);
  }
  const BlockForm form = ClassifyBlock(data, size);

  const Holdings before = CurrentHoldings();
  StartHeapWatch();
  const WORD result = PNGWriteGraphicFile(target.c_str(), block);
  const WORD code = PNGGetLastError();
  StopHeapWatch();
  // The block is the caller's; the write itself needs libpng's working set only.
  CheckHeapUse(0, "the write");
  CheckNothingLeft(before, "the write");
  FUZZ_CHECK((GlobalFlags(block) & GMEM_LOCKCOUNT) == 0, "the write left the block locked");
  if (size) {
    const void* bytes = GlobalLock(block);
    FUZZ_CHECK(std::memcmp(bytes, data, size) == 0, "the write changed the block");
    GlobalUnlock(block);
  }
  FUZZ_CHECK(ListFolder(folder) == std::vector<std::string>{"target.png"},
             "the write left another file in the folder");

  if (form.unsupported || form.malformed) {
    FUZZ_CHECK(result == 0, "the write accepted a block outside the form it writes");
    const bool code_fits = (form.unsupported && code == KVTPNG32_UNSUPPORTED_FUNCTION) ||
                           (form.malformed && code == KVTPNG32_MEMORY_ERROR);
    FUZZ_CHECK(code_fits, "the write refused a block with code " + std::to_string(code));
    FUZZ_CHECK(ReadWholeFile(target) == kOldBytes, "a refused block changed the target");
  } else {
    FUZZ_CHECK(result == 1,
               "the write failed on a block of the form it writes, code " + std::to_string(code));
    FUZZ_CHECK(code == KVTPNG32_NO_ERROR, "a successful write recorded a failure code");
    const std::vector<uint8_t> file = ReadWholeFile(target);
    CheckChunkLayout(file, form.header.biBitCount <= 8);
#ifdef KVTPNG32_FUZZ_HAVE_DECODER
    CheckAgainstDecoder(file, data, form.header);
#endif
    // Wider or taller images are written, but the read refuses them.
    if (form.header.biWidth <= 65535 && form.header.biHeight <= 65535) {
      CheckReadsBack(target, data, form.header);
    }
  }
  GlobalFree(block);
  return 0;
}
