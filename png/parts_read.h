// parts_read.h: the image data read part by part on several threads, where the write has
// cut its stream into independent parts (image_parts.h).
//
// The read looks for parts in an image whose rows the own path takes, not interlaced, of
// at least kPartsBytes of filtered data, when it may run two threads or more
// (KVTPNG32_THREADS).  It reads the IDAT chunks at offsets (ReadInputAt), through no
// stream and into no copy of the file, in these steps:
//   1. on the calling thread, a stream with no sync flush in its first kFlushLookBytes
//      taken to be one stream, where the look ends; else the IDAT chunks walked and
//      indexed;
//   2. on the threads, each IDAT chunk's CRC checked and its data scanned for part ends;
//   3. the plan: as many parts of equal rows as the ends make, the zlib header checked;
//   4. on the threads, each part inflated alone (part_decode.h), its rows unfiltered and
//      stored into the block, each part's first row filtered None or Sub;
//   5. the parts' Adler-32s combined and checked against the stream's.
// The rows count only when every check holds; otherwise the caller reads the image data
// as one stream from the first IDAT chunk, which stores every row again, and which judges
// the file: nothing found wrong here is an outcome.
//
// Every thread is joined before ReadImageParts returns.  All memory is allocated through
// the allocation seam (site image_read) on the calling thread before the threads start:
// the index of the chunks (at most kMostChunks of them), and per thread a piece of the
// file, a batch of rows, the row above, the inflater's memory and the part ends it finds.
// Nothing here calls libpng or makes a jump.
#ifndef KVTPNG32_PNG_PARTS_READ_H
#define KVTPNG32_PNG_PARTS_READ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "row_decode.h"

namespace kvt {

// The least filtered data whose image is looked at for parts: the write makes parts of
// 1 MiB of indexed data at least, and of less a thread does not pay.
constexpr uint64_t kPartsBytes = uint64_t{2} << 20;

// The first stream bytes in which the write's files have a sync flush: their first
// segment holds at most 256 KiB of filtered data, and deflates to no more than that and
// the headers of its stored blocks.  A stream without one there is one stream.
constexpr uint64_t kFlushLookBytes = uint64_t{512} << 10;

// The most IDAT chunks indexed: 512 MiB of image data in chunks of 8,192 bytes.
constexpr uint32_t kMostChunks = 65536;

// The most parts an image may have.
constexpr uint32_t kMostParts = 4096;

struct PartsImage {
  FILE* stream;               // the file, read at offsets only
  uint64_t first_idat_at;     // the file offset of the first IDAT chunk's length
  uint64_t most_idat_length;  // the longest IDAT chunk the read takes
  uint32_t width;
  uint32_t height;
  bool interlaced;
  const RowDecode* decode;  // its unfiltering and store, copied for each thread
  uint8_t** rows;           // the block's, the top row first
};

// Whether the image is one to look at for parts (the test seam forces it).
bool PartsWorthLookingFor(const PartsImage& image);

// Reads the image data part by part: true when every row is stored and checked, with
// `*end_at` the file offset just after the last IDAT chunk; false when the stream holds no
// parts or they do not check out (the reason noted for the seam), the rows then in any
// state.  The stream must be positioned (fseek) before it is read again: on Windows the
// reads at offsets move the file's pointer.
bool ReadImageParts(const PartsImage& image, uint64_t* end_at);

}  // namespace kvt

#endif
