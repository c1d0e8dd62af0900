// block_builder.h: DIB blocks for the tests, as bytes, made by the layout rules alone.
//
// Portable (the test host builds it for Windows too): the bytes go into a global memory
// block wherever a test needs one (BlockFrom in blocks.h).
#ifndef KVTPNG32_TESTS_SUPPORT_BLOCK_BUILDER_H
#define KVTPNG32_TESTS_SUPPORT_BLOCK_BUILDER_H

#include <cstdint>
#include <vector>

namespace kvt::test {

// A small deterministic generator, so that every run makes the same images.
struct Noise {
  uint32_t state;
  uint32_t Next32() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  uint8_t Next() { return static_cast<uint8_t>(Next32() >> 16); }
};

constexpr uint32_t kTableOfBitCount = UINT32_MAX;

struct BlockShape {
  unsigned bit_count = 8;
  int32_t width = 1;
  int32_t height = 1;
  uint32_t seed = 1;
  // biClrUsed and the entries stored; by default 2^bit_count up to 8 bits, none above.
  uint32_t clr_used = kTableOfBitCount;
  // 24-bit images of gradients and repeats (which libpng's filters like) instead of noise.
  bool smooth = false;
  // Pixels all zero instead of noise.
  bool zero_pixels = false;
};

// The block: a 40-byte header (biSizeImage the pixel area, biClrImportant = biClrUsed),
// a colour table of random colours with rgbReserved 0, and every byte of the pixel area,
// row padding included, from the generator.  A width or height below 1 gives no pixels.
std::vector<uint8_t> MakeBlockBytes(const BlockShape& shape);

}  // namespace kvt::test

#endif
