// png_read_shared.h: what the information query and the read take from a PNG file's
// header chunks, so that both give the same file the same width, height, bit count and
// colour table.
#ifndef KVTPNG32_PNG_PNG_READ_SHARED_H
#define KVTPNG32_PNG_PNG_READ_SHARED_H

#include <cstdint>
#include <cstdio>

#include "dib.h"
#include "module.h"

namespace kvt {

// A block describes at most 65,535 pixels in either direction.
constexpr uint32_t kLargestDibDimension = 0xFFFF;

// The image as png_read_info leaves it, before any transformation.
struct PngHeader {
  uint32_t width;
  uint32_t height;
  uint8_t bit_depth;
  uint8_t color_type;
  // Bit depth times channels as the file stores its pixels, taken as 24 when larger.
  uint16_t depth;
  // The palette of a PNG image, copied before libpng's compositing can rewrite the
  // file's palette entries.
  uint8_t palette[kTripletPaletteBytes];
};

// Opens `path` for reading; null when it is null, cannot be opened or is not a regular file
// (a folder opens on some systems and would then fail as a damaged file; a FIFO is refused
// without waiting for a writer).
FILE* OpenPngFile(const char* path);

// Reads the signature and every chunk ahead of the image data and fills `header`.
// Returns MemoryError for an image that no block can hold (wider or taller than 65,535
// pixels, or a full block above kLargestDibBlock bytes), else NoError.  libpng errors
// leave by longjmp.
Outcome ReadPngHeader(PngContext* context, PngHeader* header);

// The full block, pixels zero, and the header-only block for `header`; null when the
// block cannot be made.
HGLOBAL CreatePngDib(const PngHeader& header);
HGLOBAL CreatePngDibHeader(const PngHeader& header);

}  // namespace kvt

#endif
