// image_inflate.h: the read's own path's inflate of the image data's zlib stream, its
// input taken from the chunk reader as it needs it.  The engine is the module's own
// (inflate.h), which takes a stream only where zlib, and so libpng, would take it with the
// same bytes; anything else it declines, with the reason (seams.h) and the engine's own
// words.
//
// A stream whose header declares a window smaller than the image data is declined: what
// inflates from it would depend on the size of the pieces libpng inflates into.
//
// It runs on the calling thread, and its memory comes from the caller's functions (the
// allocation seam).  Nothing here calls libpng or makes a jump.
#ifndef KVTPNG32_PNG_IMAGE_INFLATE_H
#define KVTPNG32_PNG_IMAGE_INFLATE_H

#include <cstddef>
#include <cstdint>

#include "chunk_reader.h"
#include "inflate.h"
#include "seams.h"

namespace kvt {

// Memory for the inflate's state, from the caller.
struct InflateMemory {
  void* (*allocate)(void* opaque, uint64_t bytes);  // null when it cannot be had
  void (*release)(void* opaque, void* memory);
  void* opaque;
};

struct ImageInflate {
  InflateMemory memory;
  Inflater inflater;
  bool ready;         // the engine's state is made
  bool ended;         // the stream's end has been inflated
  const uint8_t* in;  // compressed bytes handed over and not yet taken
  size_t in_left;
  ReadDecline decline;  // why it stopped
  const char* detail;   // the engine's reason, for ReadDecline::inflate
};

// Makes the engine ready; false when its memory cannot be had.
bool StartImageInflate(ImageInflate* inflate, const InflateMemory& memory);

// The window the stream's header declares covers `filtered_bytes` of image data.
bool WindowCoversImageData(ImageInflate* inflate, ChunkReader* chunks, uint64_t filtered_bytes);

// Fills `length` bytes at `out` with inflated data; false where the data ends early or
// is damaged.
bool InflateImageData(ImageInflate* inflate, ChunkReader* chunks, uint8_t* out, size_t length);

// After the last row: the stream ends there, with the last byte of its chunk.
bool EndImageStream(ImageInflate* inflate, ChunkReader* chunks);

// Releases the engine; safe after a failed start.
void EndImageInflate(ImageInflate* inflate);

}  // namespace kvt

#endif
