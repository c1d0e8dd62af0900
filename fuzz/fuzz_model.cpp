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
#include <exception>
#include <string>
#include <vector>

#include "blocks.h"
#include "dib_model.h"
#include "fuzz_support.h"
#include "png_builder.h"
#include "png_chunks.h"
#include "png_decoder.h"

namespace {

using kvt::test::PngImage;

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
  if (!kvt::test::IsPngFormat(image->color_type, image->bit_depth)) return false;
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
  // A gAMA value that a valid file may hold stays: the read must ignore it.
  if (image->gamma && (*image->gamma == 0 || *image->gamma > 0x7FFFFFFF)) image->gamma.reset();
  return true;
}

// The test suite's decoder trusts its files (it sizes its buffers from the last IHDR it
// meets), so only files whose every IHDR, walked as the decoder walks the chunks, is
// that of a small image reach it.
bool SmallImageHeaders(const uint8_t* data, size_t size) {
  bool seen = false;
  for (const kvt::test::PngChunk& chunk : kvt::test::WalkChunks(data, size, nullptr)) {
    if (chunk.type == "IHDR") {
      if (chunk.data.size() < 13) return false;
      const kvt::test::IhdrFields ihdr =
          kvt::test::ParseIhdr(std::vector<uint8_t>(chunk.data.begin(), chunk.data.begin() + 13));
      const uint64_t pixels = uint64_t{ihdr.width} * ihdr.height;
      if (pixels < 1 || pixels > 4096 || !kvt::test::IsPngFormat(ihdr.color_type, ihdr.bit_depth)) {
        return false;
      }
      seen = true;
    }
    if (chunk.type == "IEND") break;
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
    const std::string read_difference =
        kvt::test::BlockDifference(kvt::test::BlockContents(read), expected);
    FUZZ_CHECK(read_difference.empty(), what + " read: the block differs at " + read_difference);
    GlobalFree(read);
    HGLOBAL query = PNGGetFileInformation(path);
    FUZZ_CHECK(query != nullptr, what + ": the query refuses a valid file");
    const std::string query_difference =
        kvt::test::BlockDifference(kvt::test::BlockContents(query), expected_header);
    FUZZ_CHECK(query_difference.empty(), what + " query: the block differs at " + query_difference);
    GlobalFree(query);
  }
  return 0;
}
