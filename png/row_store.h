// row_store.h: a row of unfiltered file pixels stored into a row of the block, exactly as
// libpng's transformations for its layout (row_layout.h) would deliver it.  The store is
// chosen once per image; each row then takes one call.
//
// The row's last byte is stored only in the bits that hold pixels, the others zero, as
// libpng leaves them in the zero-filled block.  The 2-bit widening is here for both paths:
// the own path's store and read.cpp's pass over libpng's rows.
#ifndef KVTPNG32_PNG_ROW_STORE_H
#define KVTPNG32_PNG_ROW_STORE_H

#include <cstdint>

#include "row_layout.h"

namespace kvt {

struct RowStore {
  // Stores `width` pixels of `in` (the file's, unfiltered) at `out` (the block's); `in`
  // and `out` do not overlap.
  void (*row)(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width);
  unsigned bit_depth;      // of a sample in the file
  unsigned pixel_bits;     // of a pixel in the file
  unsigned block_bits;     // of a pixel once stored: 1, 4, 8 or 24
  uint16_t key[3];         // the tRNS colour: grey, or red, green, blue
  uint16_t background[3];  // grey, or blue, green, red: the block's order
};

// The store of `layout`'s rows.
RowStore RowStoreFor(const RowLayout& layout);

// Four 2-bit pixels a byte, `width` of them at `in`, become two 4-bit pixels a byte at
// `out`; the bits past the last pixel become zero nibbles.  `in` and `out` may be the
// same row: byte i goes to bytes 2i and 2i + 1, and working from the right reads every
// byte before it is overwritten.
void WidenTwoBitPixels(const uint8_t* in, uint8_t* out, uint32_t width);

}  // namespace kvt

#endif
