// image_read.h: the read's own decoding of the image data, with libpng as the judge.
//
// libpng reads the header chunks and the module fixes the block from them as always.  For
// the kinds of file it takes, this path then does the rest itself: it reads the IDAT
// chunks, checking their CRCs; inflates the zlib stream, which zlib checks down to its
// Adler-32; undoes each row's filter; stores each row into the block exactly as libpng's
// transformations for that file would deliver it; and reads the chunks after the image
// data to IEND.  An interlaced (Adam7) file's rows are those of its seven passes: each
// is stored as a row of an image of the pass's width, and its pixels then put at their
// places in the block, as libpng combines them.  It accepts only what it knows libpng
// accepts with the same block: a well-formed stream that ends with the last row and its
// chunk, then only chunks that libpng skips or that cannot fail (text chunks, tIME)
// before a well-formed IEND.  On anything else, and when it cannot get memory, it
// declines; the read then runs libpng's path on the file from the start, and libpng gives
// the block or the outcome.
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

#include <png.h>

#include <cstdint>
#include <cstdio>

#include "header_read.h"

namespace kvt {

// What the read has libpng composite: an alpha channel, or the tRNS colour of a greyscale
// or truecolour file, over the background, in the file's own sample values (read.cpp).
struct Compositing {
  bool on;       // libpng composites
  bool has_key;  // the file has a tRNS colour: `key`, as png_get_tRNS gives it
  png_color_16 key;
  png_color_16 background;  // the file's bKGD as png_get_bKGD gives it, or black
};

// Whether the path takes a file of this kind, interlaced or not.
bool ImageReadTakes(const PngHeader& header);

// Decodes the image data of a file that ImageReadTakes, from `stream`, which png_read_info
// has left just past the first IDAT chunk's length and name, into `rows` (entry 0 the top
// image row; each of the block's stride, zero-filled).  `interlaced`: the file is Adam7
// interlaced.  True when every row is stored and the file is read to its IEND; false when
// the path declines, the stream and the rows then in any state.
bool ReadImageData(FILE* stream, const PngHeader& header, bool interlaced,
                   const Compositing& compositing, uint8_t** rows);

// Test seams, for this thread: every read takes libpng's path while forced, and the count
// of reads whose image data this path decoded.
void ForceLibpngReads(bool force);
bool LibpngReadsForced();
uint64_t ImageReadsDone();

// Test seams, for this thread: while forced, the path unfilters on a second thread for
// every image, whatever its size and KVTPNG32_THREADS, in batches of two rows; and the
// count of decodings, declined or not, whose second thread ran.
void ForceThreadedReads(bool force);
uint64_t ThreadedImageReadsDone();

}  // namespace kvt

#endif
