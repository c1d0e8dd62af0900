// Fuzz target: the read, pixel for pixel, against the test suite's independent model.
//
// The input is decoded by the test suite's own decoder (no libpng); the image it holds
// (size, colour type, depth, samples, palette, tRNS and bKGD values, gAMA) is written
// again by the test suite's encoder, once plain and once interlaced, and both files go
// through PNGReadGraphicFile and PNGGetFileInformation.  Each block must equal, byte for
// byte, the block that the hand-arithmetic model computes for the image.  Re-encoding
// keeps to files that any reader must take the same way, so a difference is a fault of
// the read (or of the model), never of libpng's leniency with odd files.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "dib_model.h"
#include "fuzz_support.h"
#include "png_builder.h"
#include "png_decoder.h"

namespace {

using kvt::test::PngImage;

bool ValidFormat(uint8_t color_type, uint8_t depth) {
  switch (color_type) {
    case kvt::test::kGray:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kvt::test::kPalette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kvt::test::kRgb:
    case kvt::test::kGrayAlpha:
    case kvt::test::kRgba:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

bool SamplesInRange(const std::vector<uint8_t>& payload, size_t count, unsigned depth) {
  if (payload.size() != 2 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    if ((payload[2 * i] << 8 | payload[2 * i + 1]) >> depth) return false;
  }
  return true;
}

// Keeps what a valid file may hold and drops the rest: tRNS and bKGD of the wrong size or
// out of range, a palette where the colour type forbids one.  False for images that are
// too large to be quick or that no valid file holds.
bool MakeCanonical(PngImage* image) {
  if (!ValidFormat(image->color_type, image->bit_depth)) return false;
  if (image->width < 1 || image->height < 1 || uint64_t{image->width} * image->height > 4096) {
    return false;
  }
  const unsigned channels = kvt::test::ChannelsOf(image->color_type);
  if (image->samples.size() != size_t{image->width} * image->height * channels) return false;
  const unsigned depth = image->bit_depth;
  const size_t entries = image->palette.size() / 3;
  switch (image->color_type) {
    case kvt::test::kPalette:
      if (image->palette.size() % 3 || entries < 1 || entries > (1u << depth)) return false;
      if (image->trns.size() > entries) image->trns.clear();
      if (image->bkgd.size() != 1 || image->bkgd[0] >= entries) image->bkgd.clear();
      break;
    case kvt::test::kGray:
    case kvt::test::kGrayAlpha:
      image->palette.clear();
      if (image->color_type != kvt::test::kGray || !SamplesInRange(image->trns, 1, depth)) {
        image->trns.clear();
      }
      if (!SamplesInRange(image->bkgd, 1, depth)) image->bkgd.clear();
      break;
    default:
      if (image->palette.size() % 3 || entries > 256) image->palette.clear();
      if (image->color_type != kvt::test::kRgb || !SamplesInRange(image->trns, 3, depth)) {
        image->trns.clear();
      }
      if (!SamplesInRange(image->bkgd, 3, depth)) image->bkgd.clear();
      break;
  }
  image->text_before.clear();
  return true;
}

// The gAMA value of the input, if it has one of the right size: the read must ignore it.
void TakeGamma(const uint8_t* data, size_t size, PngImage* image) {
  image->gamma.reset();
  for (size_t at = 4; at + 8 <= size; ++at) {
    if (std::memcmp(data + at, "gAMA", 4) != 0 || data[at - 1] != 4) continue;
    const uint32_t value = uint32_t{data[at + 4]} << 24 | uint32_t{data[at + 5]} << 16 |
                           uint32_t{data[at + 6]} << 8 | data[at + 7];
    if (value != 0 && value <= 0x7FFFFFFF) image->gamma = value;
    return;
  }
}

std::vector<uint8_t> Contents(HGLOBAL block) {
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  std::vector<uint8_t> copy(bytes, bytes + GlobalSize(block));
  GlobalUnlock(block);
  return copy;
}

void CheckEqual(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                const std::string& what) {
  FUZZ_CHECK(actual.size() == expected.size(), what + ": the block has another size");
  for (size_t i = 0; i < actual.size(); ++i) {
    FUZZ_CHECK(actual[i] == expected[i], what + ": byte " + std::to_string(i) + " is " +
                                             std::to_string(actual[i]) + ", the model says " +
                                             std::to_string(expected[i]));
  }
}

// The test suite's decoder trusts its files (it sizes its buffers from the last IHDR it
// meets), so only files whose every IHDR, walked as the decoder walks the chunks, is
// that of a small image reach it.
bool SmallImageHeaders(const uint8_t* data, size_t size) {
  const auto field = [data](size_t at) {
    return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
           data[at + 3];
  };
  bool seen = false;
  for (size_t at = 8; at + 8 <= size;) {
    const uint64_t length = field(at);
    if (at + 12 + length > size) break;
    if (std::memcmp(data + at + 4, "IHDR", 4) == 0) {
      if (length < 13) return false;
      const uint64_t pixels = uint64_t{field(at + 8)} * field(at + 12);
      if (pixels < 1 || pixels > 4096 || !ValidFormat(data[at + 17], data[at + 16])) return false;
      seen = true;
    }
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
    at += 12 + length;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvt::fuzz;
  if (!SmallImageHeaders(data, size)) return 0;
  PngImage image;
  try {
    image = kvt::test::DecodePng(std::vector<uint8_t>(data, data + size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!MakeCanonical(&image)) return 0;
  TakeGamma(data, size, &image);
  const std::vector<uint8_t> expected = kvt::test::ExpectedBlock(image);
  const std::vector<uint8_t> expected_header = kvt::test::ExpectedHeaderBlock(image);

  for (bool interlaced : {false, true}) {
    image.interlaced = interlaced;
    const std::vector<uint8_t> file = kvt::test::EncodePng(image);
    const char* path = PathHoldingBytes(file.data(), file.size());
    const std::string what = interlaced ? "interlaced" : "plain";
    HGLOBAL read = PNGReadGraphicFile(path);
    FUZZ_CHECK(read != nullptr,
               what + ": a valid file does not read, code " + std::to_string(PNGGetLastError()));
    CheckEqual(Contents(read), expected, what + " read");
    GlobalFree(read);
    HGLOBAL query = PNGGetFileInformation(path);
    FUZZ_CHECK(query != nullptr, what + ": the query refuses a valid file");
    CheckEqual(Contents(query), expected_header, what + " query");
    GlobalFree(query);
  }
  return 0;
}
