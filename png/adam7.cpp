/*
 * Derives each pass's size from a fixed table of origins and steps, then scatters a packed pass
 * row over an image row. PlacePixels deals with columns alone, so its caller must choose the image
 * row from the pass's row and row_step.
 */
#include "adam7.h"

namespace kvt {
namespace {

struct Origin {
  uint8_t column, row, column_step, row_step;
};

constexpr Origin kOrigins[kAdam7Passes] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Pixels of a pass along a side of `size` pixels, from `start` in steps of `step`.
uint32_t Extent(uint32_t size, unsigned start, unsigned step) {
  // Rounds up, so a partial step still counts: size 10, start 4, step 8 gives 13 / 8 = 1. The
  // comparison keeps the unsigned subtraction from wrapping.
  return size > start ? static_cast<uint32_t>((uint64_t{size} - start + step - 1) / step) : 0;
}

}  // namespace

Adam7Image Adam7ImageOf(uint32_t width, uint32_t height, unsigned pixel_bits) {
  Adam7Image image{};
  for (unsigned p = 0; p < kAdam7Passes; ++p) {
    const Origin& origin = kOrigins[p];
    Adam7Pass& pass = image.passes[p];
    pass.column = origin.column;
    pass.row = origin.row;
    pass.column_step = origin.column_step;
    pass.row_step = origin.row_step;
    pass.width = Extent(width, origin.column, origin.column_step);
    pass.height = Extent(height, origin.row, origin.row_step);
    // A 5 x 4 image gives the third pass two columns but no rows; both become 0, and row_bytes
    // stays 0.
    if (!PassHasRows(pass)) {
      pass.width = 0;
      pass.height = 0;
      continue;
    }
    pass.row_bytes = (uint64_t{pass.width} * pixel_bits + 7) / 8;
  }
  return image;
}

void PlacePixels(const uint8_t* in, const Adam7Pass& pass, unsigned bits, uint8_t* out) {
  const uint32_t count = pass.width;
  const unsigned first = pass.column;
  const unsigned step = pass.column_step;
  if (bits == 24) {
    uint8_t* at = out + uint64_t{first} * 3;
    for (uint32_t i = 0; i < count; ++i, in += 3, at += uint64_t{step} * 3) {
      at[0] = in[0];
      at[1] = in[1];
      at[2] = in[2];
    }
    return;
  }
  if (bits == 8) {
    for (uint32_t i = 0; i < count; ++i) out[first + uint64_t{i} * step] = in[i];
    return;
  }
  const unsigned mask = (1u << bits) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t from = uint64_t{i} * bits;
    // The leftmost pixel sits in the highest bits: at 4 bits, pixel 1 needs shift 0.
    const unsigned value = in[from / 8] >> (8 - bits - from % 8) & mask;
    const uint64_t to = (first + uint64_t{i} * step) * bits;
    const unsigned shift = static_cast<unsigned>(8 - bits - to % 8);
    // Clears just this pixel's bits first, keeping its neighbours'.
    out[to / 8] = static_cast<uint8_t>((out[to / 8] & ~(mask << shift)) | value << shift);
  }
}

}  // namespace kvt
