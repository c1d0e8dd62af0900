// dib_layout.h: the arithmetic of a DIB block's layout, written out here so that no test
// takes it from the module.  Header-only and portable: the test host uses it on Windows.
//
//   stride               = (biBitCount * biWidth + 31) / 32 * 4
//   image row r (top 0)  = biSize + 4 * biClrUsed + stride * (biHeight - 1 - r)
#ifndef KVTPNG32_TESTS_SUPPORT_DIB_LAYOUT_H
#define KVTPNG32_TESTS_SUPPORT_DIB_LAYOUT_H

#include <cstdint>

#include "kvtpng32.h"

namespace kvt::test {

constexpr uint32_t kInfoHeaderBytes = 40;

// Bytes of a stored row: the row's bits rounded up to whole 32-bit words.
constexpr uint64_t StrideOf(uint64_t bit_count, uint64_t width) {
  return (bit_count * width + 31) / 32 * 4;
}

// Bytes at the start of a row that hold pixels: a PNG row of the same pixels.
constexpr uint64_t PackedRowBytes(uint64_t bit_count, uint64_t width) {
  return (bit_count * width + 7) / 8;
}

// Colour-table entries of the blocks the module makes: 2^bits up to 8 bits, none above.
constexpr uint32_t TableEntriesOf(unsigned bit_count) {
  return bit_count <= 8 ? 1u << bit_count : 0;
}

// Offset of the first stored row (the bottom image row), by the header's own fields.
constexpr uint64_t PixelsOffsetOf(const BITMAPINFOHEADER& h) {
  return uint64_t{h.biSize} + 4 * uint64_t{h.biClrUsed};
}

// Bytes a block needs to hold what its header declares: header, colour table and, for a
// full block, every row (a negative height counts as its magnitude).
constexpr uint64_t DeclaredBlockBytes(const BITMAPINFOHEADER& h, bool with_pixels = true) {
  const uint64_t width = h.biWidth < 0 ? 0 : static_cast<uint64_t>(h.biWidth);
  const uint64_t rows = h.biHeight < 0 ? 0 - static_cast<uint64_t>(int64_t{h.biHeight})
                                       : static_cast<uint64_t>(h.biHeight);
  return PixelsOffsetOf(h) + (with_pixels ? StrideOf(h.biBitCount, width) * rows : 0);
}

}  // namespace kvt::test

#endif
