// png_decoder.h: a small, independent PNG decoder for test expectations.
//
// It shares no code with the module or with libpng: chunks are split by png_chunks.h,
// IDAT is inflated with zlib, rows are unfiltered and Adam7 passes put back in place here,
// and samples are unpacked by the PNG rules.  It checks nothing that the tests do not need
// (no CRCs, no chunk order): feed it valid files only.
#ifndef KVTPNG32_TESTS_SUPPORT_PNG_DECODER_H
#define KVTPNG32_TESTS_SUPPORT_PNG_DECODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "png_builder.h"

namespace kvt::test {

// The image of a valid PNG file as the builder describes one: samples, PLTE, tRNS and
// bKGD payloads as stored, and the gAMA value.  Throws std::runtime_error for what it cannot
// decode.
PngImage DecodePng(const std::vector<uint8_t>& file);

// Undoes, in place, the filters of `rows` rows of `row_bytes` bytes, each behind its
// filter byte, at `data`; `bpp` is the bytes per pixel (1 below 8 bits).  Throws
// std::runtime_error on an unknown filter type.
void Unfilter(uint8_t* data, uint32_t rows, size_t row_bytes, size_t bpp);

}  // namespace kvt::test

#endif
