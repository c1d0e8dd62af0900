// parts_files.h: PNG files whose image data is cut into the write's independent parts
// (image_parts.h) as a test asks, not only as the write's own cut has it: the write's
// own image-data function with any cut, the IDAT data in chunks of any sizes.
#ifndef KVTPNG32_TESTS_SUPPORT_PARTS_FILES_H
#define KVTPNG32_TESTS_SUPPORT_PARTS_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_parts.h"
#include "image_write.h"
#include "kvtpng32_platform.h"

namespace kvt::test {

// The image data stream of `block` (a block the write takes), cut as `cut`, from the
// write's own function on `threads` threads.  Empty when the write fails.
std::vector<uint8_t> StreamWithCut(HGLOBAL block, const ImageCut& cut, unsigned threads);

// The file the module writes of `block`, but with the image data of `cut`; its IDAT
// chunks of 8,192 bytes but the last.  Empty when the write fails.
std::vector<uint8_t> FileWithCut(HGLOBAL block, const ImageCut& cut, unsigned threads = 4);

// `file`'s chunks with its IDAT chunks replaced, where the first stood, by `idat` in IDAT
// chunks of the sizes of `sizes` in turn (none: one chunk), the last holding what is left.
// Throws std::runtime_error when every size is 0.
std::vector<uint8_t> WithImageData(const std::vector<uint8_t>& file,
                                   const std::vector<uint8_t>& idat,
                                   const std::vector<size_t>& sizes);

// `file` with its image data in IDAT chunks of the sizes of `sizes` in turn, round and
// round (0: an empty chunk), the last holding what is left; every other chunk kept.
// Throws std::runtime_error when `file` does not split into chunks or every size is 0.
std::vector<uint8_t> Rechunked(const std::vector<uint8_t>& file, const std::vector<size_t>& sizes);

// A reader of the file's bytes held in `file` (which must outlive it), as the parts'
// reading takes a file (image_parts.h).
FileReader MemoryFileReader(const std::vector<uint8_t>& file);

// A variant of a file, named for the tests' messages.
struct NamedFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Variants of `file` (its image data cut into parts, in IDAT chunks of 8,192 bytes) at and
// around each boundary between two parts: the file cut there, a byte changed there with
// its chunk's CRC made right again and left wrong, the part's start a byte earlier or
// later, and the bytes of a part's end put into the middle of a part.  Throws
// std::runtime_error when `file` does not split into chunks.
std::vector<NamedFile> BoundaryDamages(const std::vector<uint8_t>& file);

}  // namespace kvt::test

#endif
