// adam7.h: the seven passes of an interlaced (Adam7) image, their geometry computed once
// per image, and a pass row's pixels put at their places in an image row.
//
// An Adam7 file's stream holds the passes in turn, each a run of filtered rows of the
// pass's width: a pass of no columns or no rows has none, not even their filter bytes.
// libpng transforms each pass row as it would an image row of that width, then puts its
// pixels at their places in the image row (png_combine_row).  Every transformation works
// pixel by pixel, so a pass row stored as an image row of its width, its pixels then put
// in place, gives libpng's block.
#ifndef KVTPNG32_PNG_ADAM7_H
#define KVTPNG32_PNG_ADAM7_H

#include <cstdint>

namespace kvt {

constexpr unsigned kAdam7Passes = 7;

struct Adam7Pass {
  uint8_t column;       // of the pass's first pixel
  uint8_t row;          // of the pass's first row
  uint8_t column_step;  // between its pixels
  uint8_t row_step;     // between its rows
  uint32_t width;       // pixels of a pass row; 0 when the pass has none
  uint32_t height;      // pass rows; 0 when the pass has none
  uint64_t row_bytes;   // of a filtered pass row, without its filter byte
};

struct Adam7Image {
  Adam7Pass passes[kAdam7Passes];
};

// The passes of an image `width` x `height` of `pixel_bits` bits a pixel.
Adam7Image Adam7ImageOf(uint32_t width, uint32_t height, unsigned pixel_bits);

// Whether the pass has data in the stream.
inline bool PassHasRows(const Adam7Pass& pass) {
  return pass.width > 0 && pass.height > 0;
}

// The last pass holds whole image rows, the odd ones, which no other pass touches.
inline bool PassHoldsWholeRows(const Adam7Pass& pass) {
  return pass.column_step == 1;
}

// Puts the pass.width pixels of a stored pass row (of `bits` bits each: 1, 4, 8 or 24) at
// their columns of a block row.  A pixel of less than a byte goes into its own bits
// alone, as png_combine_row puts it: the byte's other bits belong to other passes'
// pixels, or lie past the row's last pixel, where they stay zero.
void PlacePixels(const uint8_t* in, const Adam7Pass& pass, unsigned bits, uint8_t* out);

}  // namespace kvt

#endif
