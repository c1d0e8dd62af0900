// bmp_read.h: BMP files read into DIB blocks of the kinds the module writes.
//
// What is read, and the block it becomes:
//   - uncompressed files of 1, 4, 8 and 24 bits per pixel: the same bit count;
//   - uncompressed files of 16 bits (5-5-5) and 32 bits (the fourth byte unused): 24 bits;
//   - bit-field files (compression 3) of 16, 24 and 32 bits, with any red, green and blue
//     masks of contiguous bits and an optional alpha mask (in headers of 56 bytes or
//     more): 24 bits, each field scaled to 8 bits as v * 255 / (2^n - 1), rounded down;
//   - run-length files (compression 1 at 8 bits, 2 at 4 bits), with their end-of-line,
//     delta and end-of-bitmap escapes: 8 or 4 bits; pixels no run reaches are index 0;
//   - rows stored bottom-up or top-down (a negative height);
//   - the 12-byte OS/2 core header (3-byte colour entries), the 40-byte header and every
//     longer one (the 108-byte and 124-byte headers among them).
// Alpha is composited over black with the arithmetic that libpng's read uses for 8-bit
// samples, so a pixel reads as the same colour from a BMP file as from a PNG file.
//
// Sizes are untrusted: every size and offset is computed in 64 bits and checked against
// the file's real size (for run-length files, against the 4 GiB limit of a block) before
// anything is allocated, and a run or delta that would pass its row or the image is
// refused, not followed.
#ifndef KVTPNG32_TOOLS_BMP_READ_H
#define KVTPNG32_TOOLS_BMP_READ_H

#include <string>

#include "kvtpng32.h"

namespace kvt::tool {

// Loads a BMP file into a new unlocked DIB block with the module's layout: a 40-byte
// header, 2^biBitCount colour-table entries up to 8 bits (entries the file does not give
// are black), then the rows bottom-up with zero bits past each row's last pixel.  On
// success `*block` is the caller's and the result is ""; on failure it is null and the
// result is "<outcome text>: <why>" in the module's outcome texts: FormatError for a
// damaged file, UnsupportedFunction (naming the kind, and what to do instead) for a kind
// that is not read, MemoryError for an image whose block would pass 4 GiB.
std::string LoadBmp(const std::string& path, HGLOBAL* block);

}  // namespace kvt::tool

#endif
