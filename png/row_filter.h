// row_filter.h: PNG row filtering with the filter type libpng 1.6 would choose.
//
// A written file must hold exactly the filtered rows libpng would write.  Indexed rows go
// out unfiltered (type None).  Each truecolour row gets the type of libpng's adaptive
// choice, "minimum sum of absolute differences": every filtered byte v counts
// v < 128 ? v : 256 - v, the filter byte does not count, and a type wins only with a
// strictly smaller sum than every type before it in the order None, Sub, Up, Average,
// Paeth.  The previous row is the unfiltered row above, all zeros above the first row.
// Like libpng, an image one row high tries only None and Sub, an image one pixel wide
// only None and Up, and one pixel in all only None.
//
// Rows come as the block holds them.  Truecolour pixels are blue, green, red there and
// red, green, blue in the file; every filter works on each sample with the samples of the
// same colour beside and above it, so the sums do not depend on the order, and the
// filtered samples are simply written out in the file's order.
#ifndef KVTPNG32_PNG_ROW_FILTER_H
#define KVTPNG32_PNG_ROW_FILTER_H

#include <cstddef>
#include <cstdint>

#include "filter_math.h"

namespace kvt {

// What the filtering of one image needs to know.
struct RowFilter {
  size_t row_bytes;  // of a PNG row, without its filter byte
  bool truecolour;   // 24-bit blue-green-red rows, adaptively filtered
  uint8_t allowed;   // bit t set: type t may be chosen
};

// The filtering of an image `width` x `height` pixels of `bit_count` bits (1, 4, 8 or 24).
RowFilter FilterFor(uint16_t bit_count, uint32_t width, uint32_t height);

// The type libpng chooses for `row`, given the row above (null for the first row).
FilterType ChooseFilter(const RowFilter& filter, const uint8_t* row, const uint8_t* previous);

// The same choice for any row: `bytes` bytes of `bpp` bytes a pixel (the distance of the
// byte to the left, 1 to 8), among the types whose bit is set in `allowed`, given the row
// above (null: all zeros).  Summed with SSE2 where the target has it; the sums are exact
// either way, so the type is the same.
FilterType ChooseFilterType(const uint8_t* row, const uint8_t* previous, size_t bytes, unsigned bpp,
                            uint8_t allowed);

// The same with the plain C code only: the reference for the SSE2 code's tests.
FilterType ChooseFilterTypePlain(const uint8_t* row, const uint8_t* previous, size_t bytes,
                                 unsigned bpp, uint8_t allowed);

// Writes the filtered row as the file holds it into `out`: the filter type, then
// filter.row_bytes filtered bytes.  Chosen and filtered with SSE2 where the target has
// it; the bytes are the same either way.
void FilterRow(const RowFilter& filter, const uint8_t* row, const uint8_t* previous, uint8_t* out);

// The first row of a part, filtered without the row above, so that a reader can unfilter
// the part without the part before it: None or Sub, whichever has the smaller of libpng's
// sums (None on a tie), and None where Sub is not allowed (indexed and one-pixel-wide
// rows).  Written into `out` as FilterRow writes.
void FilterRowAlone(const RowFilter& filter, const uint8_t* row, uint8_t* out);

// The same with the plain C code only: the reference for the SSE2 code's tests.
void FilterRowPlain(const RowFilter& filter, const uint8_t* row, const uint8_t* previous,
                    uint8_t* out);

}  // namespace kvt

#endif
