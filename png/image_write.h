// image_write.h: the image data of a written PNG file, compressed on several threads.
//
// The rows are filtered as libpng filters them (row_filter.h) and deflated as one zlib
// stream with the module's settings: level 6, a 32 KiB window, memory level 8, the
// filtered strategy for truecolour and the default one for indexed rows.  The filtered
// data is cut, the same way whatever the number of threads, into parts (image_parts.h),
// and each part into segments of whole rows.  Each segment is deflated on its own, primed
// with the 32 KiB of filtered data before it in its part (the end of the segment before,
// which its worker keeps, or those rows filtered again when it is not ready yet), a part's
// first segment with nothing, and ended on a byte boundary with an empty stored block (all
// but the last, which ends the stream; a part's last one more), so that the segments
// simply follow each other in the stream; the zlib header goes before them and the
// Adler-32 of all the data after them.  The stream is cut into IDAT chunks of 8,192
// bytes, the last holding the rest.
//
// An image that fits in one segment is deflated in one piece, exactly as libpng deflates
// it, so its IDAT chunks are byte for byte libpng's.  A larger image differs from
// libpng's in the compressed bytes at the segment boundaries and in the first row of each
// part after the first, which is filtered None or Sub instead of libpng's choice; its
// rows are the same.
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

// The least filtered data of a part, by kind (see docs/performance.md for the cost of a
// part in bytes).
constexpr size_t kTruecolourPartBytes = size_t{4} << 20;
constexpr size_t kIndexedPartBytes = size_t{1} << 20;

// How an image's filtered data is cut: into parts of whole rows, which a reader can
// inflate and unfilter each without the parts before it, and each part into segments of
// whole rows, deflated apart on the threads.
struct ImageCut {
  size_t segment_bytes;  // filtered data of a segment (one row at least)
  size_t part_bytes;     // the least filtered data of a part; 0: the image is one part
};

// The cut of `image`: segments of kIndexedSegmentBytes for an indexed image of more than
// kSegmentBytes, else of kSegmentBytes; parts of kTruecolourPartBytes or
// kIndexedPartBytes.
ImageCut CutFor(const ImageRows& image);

// The rows of each part but the last (which has the rest, no more) of an image `height`
// rows high, `filtered_row` bytes a row with its filter type: as many equal parts as hold
// `part_bytes` each (one at least), the rows shared out evenly.
uint32_t PartRows(uint32_t height, uint64_t filtered_row, size_t part_bytes);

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

// Writes the IDAT chunks of `image` to `stream`, cut as `cut` says, deflating the
// segments on up to `threads` threads.  Fewer threads are used for an image of few
// segments or very wide rows, and none for an image of one segment.  The bytes written
// depend on the image and `cut` alone.
ImageDataResult WriteImageData(const ImageRows& image, FILE* stream, unsigned threads,
                               const ImageCut& cut);

}  // namespace kvt

#endif
