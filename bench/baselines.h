// baselines.h: what the module is measured against, each on the same file.
//
//  - the ideal: libpng 1.6 used directly, with the transformations that give the module's
//    pixels, decoding into a bottom-up buffer that exists before the clock starts (and
//    encoding from it with the module's settings);
//  - the floor: zlib inflating the file's image data alone, with no unfiltering or
//    transformation: no PNG decoder can do less;
//  - libspng: the fastest PNG library at hand, decoding row by row into the same buffer.
//
// Every decoding baseline writes a DIB pixel area: rows bottom-up, `stride` bytes apart,
// each row in the block's layout.  libspng has no blue-green-red output, so its 24-bit
// rows are red-green-blue; Same24BitPixels compares them accordingly.
#ifndef KVTPNG32_BENCH_BASELINES_H
#define KVTPNG32_BENCH_BASELINES_H

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corpus.h"

namespace kvt::bench {

// The pixel area of a DIB and a row-pointer array into it, top image row first.
struct PixelArea {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned bit_count = 0;
  size_t stride = 0;
  uint8_t* pixels = nullptr;  // height * stride bytes, rows bottom-up
  std::vector<png_bytep> rows;
};

// Points `area` at `pixels` for an image of the kind's DIB form.
void ShapePixelArea(PixelArea& area, Kind kind, uint32_t size, uint8_t* pixels);

// The DIB bit count the module gives a kind.
unsigned DibBitCountOf(Kind kind);

// Header facts the query baseline reads.
struct QueriedHeader {
  uint32_t width;
  uint32_t height;
  unsigned pixel_depth;  // bit depth times channels, as stored
};

// libpng, as a libpng-based module at its best would call it.  Each returns false when
// libpng raises an error.
bool IdealRead(const std::string& path, PixelArea& area);
bool IdealQuery(const std::string& path, QueriedHeader& header);
// `palette`: 2^bit_count RGB triplets at 1, 4 and 8 bits.
bool IdealWrite(const std::string& path, const PixelArea& area, const uint8_t* palette);

// Inflates `idat` into `out`; returns the bytes produced, or 0 when the stream is
// incomplete, damaged or larger than `capacity`.
uint64_t FloorInflate(const std::vector<uint8_t>& idat, uint8_t* out, uint64_t capacity);

// "" when `ours`, the module's image data stream of an image `width` x `height` pixels of
// `bit_count` bits (the DIB's), unfilters to the rows of libpng's stream `theirs` with
// libpng's filter types, but in the first row of each independent part after the first
// (png_chunks.h, PartStarts), where it must have None or Sub; else what differs.
std::string CompareImageData(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs,
                             uint32_t width, uint32_t height, unsigned bit_count);

// The same with libdeflate's whole-buffer decompression (Debian's libdeflate-dev), which
// the module does not use: its figures, beside zlib's, are what a switch would gain.
bool HaveLibdeflate();
uint64_t LibdeflateInflate(const std::vector<uint8_t>& idat, uint8_t* out, uint64_t capacity);

// The floor's output turned into the block's pixels (unfiltered, de-interlaced,
// composited over black, reduced to 8 bits, blue-green-red), so that the floor is checked
// against the module too.  Not timed.
void FloorToPixelArea(const uint8_t* inflated, Kind kind, PixelArea& area);

// libspng into the area (24-bit rows red-green-blue); false on a libspng error.
bool SpngRead(const std::string& path, Kind kind, PixelArea& area, std::vector<uint8_t>& scratch);
bool HaveSpng();

// The first (width * bit_count + 7) / 8 bytes of every row equal.  With `swap_red_blue`,
// 24-bit pixels of `b` are read red first.
bool SamePixels(const PixelArea& a, const PixelArea& b, bool swap_red_blue);

}  // namespace kvt::bench

#endif
