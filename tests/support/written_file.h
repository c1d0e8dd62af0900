// written_file.h: what a PNG file written from a DIB block must hold, checked by the
// tests' own chunk walker, zlib and unfilter, against the block model (dib_model.h).
#ifndef KVTPNG32_TESTS_SUPPORT_WRITTEN_FILE_H
#define KVTPNG32_TESTS_SUPPORT_WRITTEN_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::test {

// How `file` differs from the file the write must make of `block` (a block of the form
// the write takes): the signature; exactly the chunks IHDR, PLTE for 1, 4 and 8 bits,
// IDAT chunks of 8,192 bytes but the last, and an empty IEND, all with good CRCs; IHDR
// field by field; PLTE the colour table; the rows, inflated and unfiltered, those of the
// block.  Empty when the file is right.  The filter type of each row goes to `filters`.
std::string WrittenFileDifference(const std::vector<uint8_t>& file,
                                  const std::vector<uint8_t>& block,
                                  std::vector<uint8_t>* filters = nullptr);

}  // namespace kvt::test

#endif
