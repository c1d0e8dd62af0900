// parts_files.h: PNG files whose image data is cut into the write's independent parts
// (image_parts.h) as a test asks, not only as the write's own cut has it: the write's
// own image-data function with any cut, the IDAT data in chunks of any sizes.
#ifndef KVTPNG32_TESTS_SUPPORT_PARTS_FILES_H
#define KVTPNG32_TESTS_SUPPORT_PARTS_FILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_write.h"
#include "kvtpng32_platform.h"

namespace kvt::test {

// The image data stream of `block` (a block the write takes), cut as `cut`, from the
// write's own function on `threads` threads.  Empty when the write fails.
std::vector<uint8_t> StreamWithCut(HGLOBAL block, const ImageCut& cut, unsigned threads);

// The file the module writes of `block`, but with the image data of `cut`; its IDAT
// chunks of 8,192 bytes but the last.  Empty when the write fails.
std::vector<uint8_t> FileWithCut(HGLOBAL block, const ImageCut& cut, unsigned threads = 4);

// `file` with its image data in IDAT chunks of the sizes of `sizes` in turn, round and
// round (0: an empty chunk), the last holding what is left; every other chunk kept.
// Throws std::runtime_error when `file` does not split into chunks or every size is 0.
std::vector<uint8_t> Rechunked(const std::vector<uint8_t>& file, const std::vector<size_t>& sizes);

}  // namespace kvt::test

#endif
