// unfilter.h: undoing the PNG row filters of a decoded row, as a PNG reader must.
//
// Every filter is undone on bytes modulo 256 with the byte `bpp` to the left (0 left of
// the row) and the byte above (0 above the first row), bpp being the bytes of a pixel
// rounded up to one.  Average and Paeth on rows of 3, 4, 6 and 8 bytes a pixel take SSE2 code
// where the processor has SSE2 (every x86-64; asked at run time in the 32-bit build); the
// results are the same bytes either way.
#ifndef KVTPNG32_PNG_UNFILTER_H
#define KVTPNG32_PNG_UNFILTER_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// Undoes filter type `type` on `row` (`length` bytes, the filter byte not among them) in
// place, given the unfiltered row above (`previous`, `length` bytes; all zeros above the
// first row).  False for a type above 4, which no PNG reader undoes; the row is then
// unchanged.
bool UnfilterRow(uint8_t type, uint8_t* row, const uint8_t* previous, size_t length, unsigned bpp);

// The same with the plain C code only: the reference for the SSE2 code's tests.
bool UnfilterRowPlain(uint8_t type, uint8_t* row, const uint8_t* previous, size_t length,
                      unsigned bpp);

}  // namespace kvt

#endif
