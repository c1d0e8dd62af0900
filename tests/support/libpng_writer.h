// libpng_writer.h: the file libpng itself writes of a DIB block, the reference for the
// write's files.  libpng is driven with the write's settings: all five filter types chosen
// adaptively for truecolour rows and None for indexed ones, level 6, window 15, memory
// level 8, Z_FILTERED for truecolour and the default strategy for indexed images, and
// 8,192-byte IDAT chunks.  Its rows and colour table come from the block model
// (dib_model.h), not from the module.
#ifndef KVTPNG32_TESTS_SUPPORT_LIBPNG_WRITER_H
#define KVTPNG32_TESTS_SUPPORT_LIBPNG_WRITER_H

#include <cstdint>
#include <vector>

namespace kvt::test {

// The file of `block` (a block of 1, 4, 8 or 24 bits that the write takes); empty when
// libpng refuses it.
std::vector<uint8_t> LibpngFileOf(const std::vector<uint8_t>& block);

}  // namespace kvt::test

#endif
