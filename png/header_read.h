// header_read.h: the header read, the first part of the information query and of the
// read: the PNG file opened, handed to libpng and read up to the image data, so that both
// operations give the same file the same width, height, bit count and colour table, and
// both refuse the same files.
#ifndef KVTPNG32_PNG_HEADER_READ_H
#define KVTPNG32_PNG_HEADER_READ_H

#include <cstdint>
#include <cstdio>

#include "dib.h"
#include "frame.h"

namespace kvt {

// A PNG file open for reading, and what the read function has seen of it: libpng takes
// the file strictly in order, so counting the bytes it asks for finds each chunk header
// as it passes.  Lives in the operation's state: it changes with every read, including
// the one a libpng error leaves.
struct PngFile {
  FILE* stream;
  uint64_t position;     // bytes handed to libpng so far
  uint64_t next_header;  // offset of the next chunk header while IHDR is still ahead
  uint8_t header[8];     // as much of that header as has passed
  bool ihdr_passed;
};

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

// Opens `path` for reading into `file`.  OpenError, with file->stream null, when `path` is
// null, cannot be opened or is not a regular file (a folder opens on some systems and
// would then fail as a damaged file; a FIFO is refused without waiting for a writer).
Outcome OpenPngFile(const char* path, PngFile* file);

// Puts an open file back to its first byte, as OpenPngFile leaves it; where the stream
// cannot be moved, `path` is opened again.
Outcome RewindPngFile(const char* path, PngFile* file);

// Closes the file, if it is open.
void ClosePngFile(PngFile* file);

// Hands `file` to libpng, reads the signature and every chunk ahead of the image data and
// fills `header`.  Ancillary chunks that the module never uses (text, profiles and the
// like) are skipped unread, their CRCs checked, and refused ahead of IHDR as libpng
// refuses every chunk there.  Returns MemoryError for an image that no block can hold
// (wider or taller than 65,535 pixels, or a full block above kLargestDibBlock bytes), else
// NoError.  libpng errors leave by longjmp.
Outcome ReadPngHeader(PngContext* context, PngFile* file, PngHeader* header);

// The full block, pixels zero, and the header-only block for `header`; null when the
// block cannot be made.
HGLOBAL CreatePngDib(const PngHeader& header);
HGLOBAL CreatePngDibHeader(const PngHeader& header);

}  // namespace kvt

#endif
