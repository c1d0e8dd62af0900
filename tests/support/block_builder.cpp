/*
 * Builds the bytes of a DIB in one vector: header, colour table, then rows. One generator seeded
 * from the shape supplies table and pixels in that order, so equal shapes give equal bytes.
 */
#include "block_builder.h"

#include <cstring>

#include "dib_layout.h"

namespace kvt::test {
namespace {

// Picks a pattern by row number modulo 4; sums and products wrap at 256. Noise adds only 0 to 3,
// in every fourth row.
uint8_t SmoothByte(uint64_t y, uint64_t i, uint8_t noise) {
  switch (y % 4) {
    case 0:
      return static_cast<uint8_t>(i * 3 + y);  // a ramp along the row
    case 1:
      return static_cast<uint8_t>(i % 9 * 20);  // a short pattern
    case 2:
      return static_cast<uint8_t>((i / 3) * (y + 1));  // smooth in both directions
    default:
      return static_cast<uint8_t>(noise / 64 + i);  // a ramp with a little noise
  }
}

}  // namespace

std::vector<uint8_t> MakeBlockBytes(const BlockShape& shape) {
  const uint32_t clr_used =
      shape.clr_used == kTableOfBitCount ? TableEntriesOf(shape.bit_count) : shape.clr_used;
  // A negative size counts as zero here, yet the header keeps the shape's own value.
  const uint64_t width = shape.width > 0 ? static_cast<uint64_t>(shape.width) : 0;
  const uint64_t height = shape.height > 0 ? static_cast<uint64_t>(shape.height) : 0;
  const uint64_t stride = StrideOf(shape.bit_count, width);
  BITMAPINFOHEADER header{};
  header.biSize = kInfoHeaderBytes;
  header.biWidth = shape.width;
  header.biHeight = shape.height;
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(shape.bit_count);
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(stride * height);
  header.biClrUsed = clr_used;
  header.biClrImportant = clr_used;
  std::vector<uint8_t> bytes(kInfoHeaderBytes + 4ull * clr_used + stride * height);
  std::memcpy(bytes.data(), &header, sizeof header);
  Noise noise{shape.seed};
  uint8_t* table = bytes.data() + kInfoHeaderBytes;
  for (uint32_t i = 0; i < clr_used; ++i) {
    // The fourth byte of each entry stays zero from the vector's initialisation.
    table[4 * i] = noise.Next();
    table[4 * i + 1] = noise.Next();
    table[4 * i + 2] = noise.Next();
  }
  uint8_t* pixels = table + 4ull * clr_used;
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t i = 0; i < stride; ++i) {
      // The generator is skipped for zero pixels; with `smooth` also set, the pattern still gets
      // written.
      const uint8_t value = shape.zero_pixels ? 0 : noise.Next();
      pixels[y * stride + i] = shape.smooth ? SmoothByte(y, i, value) : value;
    }
  }
  return bytes;
}

}  // namespace kvt::test
