// dib_model.h: the DIB block that reading a PNG image must give, and the PNG image that
// writing a DIB block must give, by hand arithmetic.
//
// Written from the rules alone, independent of the module: bit count from the pixel
// depth, colour table from the file's palette, the black and white pair or a grey ramp,
// alpha and tRNS transparency composited over the bKGD colour (black without one) at the
// file's own bit depth and rounded to the nearest value, 16-bit results cut to their
// high byte, rows bottom-up and padded with zeros to a multiple of 4 bytes.
#ifndef KVTPNG32_TESTS_SUPPORT_DIB_MODEL_H
#define KVTPNG32_TESTS_SUPPORT_DIB_MODEL_H

#include <cstdint>
#include <vector>

#include "png_builder.h"

namespace kvt::test {

// (fg * alpha + bg * (max - alpha)) / max, rounded to the nearest whole value.
uint32_t Composite(uint32_t fg, uint32_t alpha, uint32_t bg, uint32_t max);

// The whole block, header, colour table and rows, for `image`.
std::vector<uint8_t> ExpectedBlock(const PngImage& image);

// The header-only block: the same header with biSizeImage 0, and the colour table.
std::vector<uint8_t> ExpectedHeaderBlock(const PngImage& image);

// The other way, for a block of 1, 4, 8 or 24 bits that the write takes (`block`'s bytes):
// the PNG rows it must give, top row first, each the first (bits * width + 7) / 8 bytes of
// its stored row with blue-green-red turned to red-green-blue at 24 bits ...
std::vector<std::vector<uint8_t>> ExpectedRows(const std::vector<uint8_t>& block);
// ... its PLTE, the colour table read as red, green, blue (empty at 24 bits) ...
std::vector<uint8_t> ExpectedPalette(const std::vector<uint8_t>& block);
// ... and the image as samples: indices at 1, 4 and 8 bits, 8-bit RGB at 24.
PngImage ExpectedImage(const std::vector<uint8_t>& block);

}  // namespace kvt::test

#endif
