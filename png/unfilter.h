// unfilter.h: undoing the PNG row filters of a decoded row, as a PNG reader must.
//
// Every filter is undone on bytes modulo 256 (filter_math.h) with the byte a pixel to the
// left (0 left of the row) and the byte above (0 above the first row), a pixel being its
// bytes rounded up to one.  The code for each filter type is chosen once per image, for
// its pixel size and the processor: SSE2 where it pays and the processor has it (every
// x86-64; asked at run time in the 32-bit build), else plain C.  The bytes are the same
// either way.
#ifndef KVTPNG32_PNG_UNFILTER_H
#define KVTPNG32_PNG_UNFILTER_H

#include <cstddef>
#include <cstdint>

#include "filter_math.h"

namespace kvt {

// Undoes one filter type on `row` (`length` bytes, the filter byte not among them) in
// place, given the unfiltered row above (`previous`, `length` bytes; all zeros above the
// first row).  A row of more than one byte a pixel holds whole pixels.
using UndoFilter = void (*)(uint8_t* row, const uint8_t* previous, size_t length);

// Undoes one filter type on two rows in place, `first` against `previous` and `second`
// against `first` once unfiltered: the same as two calls of undo[type], faster.
using UndoPair = void (*)(uint8_t* first, uint8_t* second, const uint8_t* previous, size_t length);

// The code of each filter type for rows of one pixel size, and of two rows of Average or of
// Paeth in step (null for the other types, whose rows gain nothing from it).
struct Unfilter {
  UndoFilter undo[kFilterTypes];
  UndoPair pair[kFilterTypes];
};

// For pixels of `bpp` bytes (1 to 8): the fastest code the processor runs, and the plain C
// code alone, the reference for the other's tests.
Unfilter UnfilterFor(unsigned bpp);
Unfilter PlainUnfilterFor(unsigned bpp);

// Undoes filter type `type` on `row`; false for a type above 4, which no PNG reader
// undoes, leaving the row unchanged.
inline bool UnfilterRow(const Unfilter& unfilter, uint8_t type, uint8_t* row,
                        const uint8_t* previous, size_t length) {
  if (type >= kFilterTypes) return false;
  unfilter.undo[type](row, previous, length);
  return true;
}

}  // namespace kvt

#endif
