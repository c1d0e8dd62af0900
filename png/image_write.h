// image_write.h: the image data of a written PNG file, compressed on several threads.
//
// The rows are filtered as libpng filters them (row_filter.h) and deflated as one zlib
// stream with the module's settings: level 6, a 32 KiB window, memory level 8, the
// filtered strategy for truecolour and the default one for indexed rows.  The filtered
// data is cut into segments of whole rows, the same cut whatever the number of threads.
// Each segment is deflated on its own, primed with the 32 KiB of filtered data before it
// (the end of the segment before, which its worker keeps, or those rows filtered again
// when it is not ready yet) and ended on a byte boundary with an empty stored block (all
// but the last, which ends the stream), so that the segments simply follow each other in
// the stream; the zlib header goes before them and the Adler-32 of all the data after
// them.  The stream is cut into IDAT chunks of 8,192 bytes, the last holding the rest.
//
// An image that fits in one segment is deflated in one piece, exactly as libpng deflates
// it, so its IDAT chunks are byte for byte libpng's.  A larger image differs from
// libpng's only in the compressed bytes at the segment boundaries; what it inflates to is
// the same.
//
// Nothing here calls libpng or makes a jump: every failure comes back as a value.  All
// memory is allocated through the allocation seam (site image_write) on the calling
// thread before any worker starts, and freed before the call returns.  Memory that runs
// out for some workers only leaves the write to the others.
#ifndef KVTPNG32_PNG_IMAGE_DATA_H
#define KVTPNG32_PNG_IMAGE_DATA_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kvt {

// The rows of one image as the block holds them.
struct ImageRows {
  const uint8_t* const* rows;  // `height` rows, the top row first
  uint32_t width;
  uint32_t height;
  uint16_t bit_count;  // 1, 4 or 8: packed palette indices; 24: blue, green, red
};

// Filtered data per segment: the cut, measured (see docs/performance.md).  Data of no more
// than this is one segment, whatever the image.
constexpr size_t kSegmentBytes = size_t{256} << 10;

// The finer cut of indexed images larger than one segment.  Their rows deflate several
// times faster than truecolour ones, so that at kSegmentBytes a large indexed image has
// too few segments to keep many threads busy to the last round; smaller segments cost
// bytes at every boundary (docs/performance.md, item 6 of what the benchmarks found).
constexpr size_t kIndexedSegmentBytes = size_t{64} << 10;

// The cut of `image`'s filtered data: kIndexedSegmentBytes for an indexed image of more
// than kSegmentBytes, else kSegmentBytes.
size_t SegmentBytesFor(const ImageRows& image);

// The most threads one write uses, whatever the machine or KVTPNG32_THREADS say.
constexpr unsigned kMostWriteThreads = 32;

// The threads a write may use: KVTPNG32_THREADS when it holds a count from 1 on (digits
// alone, any number of them), else the processors this process may run on; at most
// kMostWriteThreads.
unsigned WriteThreads();

enum class ImageDataResult : uint8_t {
  written,
  out_of_memory,  // nothing was written: not even one worker's memory could be had
  write_failed,   // the stream refused bytes, or zlib failed
};

// Writes the IDAT chunks of `image` to `stream`, deflating segments of `segment_bytes`
// (whole rows, at least one) on up to `threads` threads.  Fewer threads are used for an
// image of few segments or very wide rows, and none for an image of one segment.  The
// bytes written depend on the image and `segment_bytes` alone.
ImageDataResult WriteImageData(const ImageRows& image, FILE* stream, unsigned threads,
                               size_t segment_bytes);

}  // namespace kvt

#endif
