// image_read.h: the read's own decoding of the image data, with libpng as the judge.
//
// libpng reads the header chunks and the module fixes the block from them as always.  For
// the kinds of file it takes, this path then does the rest itself, in rooms by stage:
//   - the chunk reader (chunk_reader.h): the IDAT chunks, their CRCs checked, and the
//     chunks after the image data to IEND, taken as libpng takes them;
//   - the inflate (image_inflate.h) of the zlib stream, checked down to its Adler-32;
//   - the unfiltering of each row (unfilter.h), its code chosen once per image;
//   - the row store (row_store.h), chosen once per image from the row layout that libpng's
//     transformations are asked for too (row_layout.h);
//   - for an interlaced (Adam7) file, the placing of each pass row's pixels (adam7.h).
// It accepts only what it knows libpng accepts with the same block.  On anything else,
// and when it cannot get memory, it declines with a reason (seams.h); the read then runs
// libpng's path on the file from the start, and libpng gives the block or the outcome.
//
// A large image is decoded on two threads: the calling thread reads and inflates the
// next batch of filtered rows while a second thread unfilters and stores the batch
// before it (RunTwoStages, ordered_jobs.h), so that the read costs little more than the
// inflating.  KVTPNG32_THREADS=1, one processor, a small image, an interlaced or indexed
// file, rows of less than 8 bits or a thread that cannot be started leave it all to the
// calling thread; a decline on either thread stops both.  The second thread is joined
// before ReadImageData returns.
//
// Nothing here calls libpng or makes a jump.  Its memory goes through the allocation seam
// (site image_read), whose failure is no failure of the read, always on the calling thread.
#ifndef KVTPNG32_PNG_IMAGE_READ_H
#define KVTPNG32_PNG_IMAGE_READ_H

#include <cstdint>
#include <cstdio>

#include "header_read.h"
#include "row_layout.h"

namespace kvt {

// Whether the path takes a file of this kind, interlaced or not (never while the test
// seam forces libpng's path).
bool ImageReadTakes(const PngHeader& header);

// Decodes the image data of a file that ImageReadTakes, from `stream`, which png_read_info
// has left just past the first IDAT chunk's length and name, into `rows` (entry 0 the top
// image row; each of the block's stride, zero-filled), each row as `layout` says.
// `interlaced`: the file is Adam7 interlaced.  True when every row is stored and the file
// is read to its IEND; false when the path declines (the reason noted for the seam), the
// stream and the rows then in any state.
bool ReadImageData(FILE* stream, const PngHeader& header, bool interlaced, const RowLayout& layout,
                   uint8_t** rows);

}  // namespace kvt

#endif
