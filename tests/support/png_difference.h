// png_difference.h: where two PNG files, or two streams of inflated image data, first
// differ, in the words of the format; the files' counterpart of BlockDifference (blocks.h).
//
// `name` names the second side, the reference, in the text: with "libpng", a file whose
// fourth row chose another filter type reads "row 3: Paeth, libpng Sub".  The texts are
// empty when both sides are the same.  Nothing here throws: damaged files are described.
#ifndef KVTPNG32_TESTS_SUPPORT_PNG_DIFFERENCE_H
#define KVTPNG32_TESTS_SUPPORT_PNG_DIFFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt::test {

// "None", "Sub", "Up", "Average", "Paeth", or "type N" for a byte that is none of them.
std::string FilterTypeName(uint8_t type);

// Inflated image data of a non-interlaced image: rows of a filter-type byte and
// `row_bytes` bytes, counted from the top from 0.  Names the first row that differs:
// "row 17: Paeth, libpng Sub" when its filter types differ, else the byte of the filtered
// row, "row 17 (Sub), byte 5: 0x12, libpng 0x13"; or the row where the shorter data ends.
// With `row_bytes` 0 (rows unknown) the byte is named by its offset.
std::string ImageDataDifference(const std::vector<uint8_t>& actual,
                                const std::vector<uint8_t>& expected, size_t row_bytes,
                                const std::string& name = "expected");

// Two whole files.  Names the first byte that differs by its chunk in `expected`, as
// "IDAT chunk 2 of 3 (file offset 8253), data byte 17: 0x12, libpng 0x13" (the length,
// type or CRC field, the data byte, the IHDR field; the signature; a byte past the last
// whole chunk; or the length of the files).  When that byte lies at or past the first
// IDAT chunk, the image data of both files, inflated as far as it goes, is compared as
// ImageDataDifference does and the row named after a "; ".
std::string PngFileDifference(const std::vector<uint8_t>& actual,
                              const std::vector<uint8_t>& expected,
                              const std::string& name = "expected");

}  // namespace kvt::test

#endif
