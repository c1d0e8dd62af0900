// chunk_reader.h: the chunks of the read's own path, from the first IDAT chunk to IEND:
// the image data handed out piece by piece, each IDAT chunk's CRC checked, then the
// chunks after the image data taken as png_read_end takes them with the module's settings
// (chunk_rules.h).  It stops wherever libpng's outcome could differ from the own path's,
// with the reason (seams.h).  Nothing here allocates, calls libpng or makes a jump.
#ifndef KVTPNG32_PNG_CHUNK_READER_H
#define KVTPNG32_PNG_CHUNK_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "seams.h"

namespace kvt {

struct ChunkReader {
  FILE* stream;
  uint8_t* buffer;  // the caller's: the file's bytes read at a time
  size_t buffer_bytes;
  uint64_t idat_limit;  // the longest IDAT chunk libpng takes without complaint
  uint32_t chunk_left;  // bytes of the current chunk's data not yet read
  uint32_t crc;         // of the current chunk's name and the data read so far
  ReadDecline decline;  // why it stopped
};

// The longest IDAT chunk that libpng 1.6's length check lets pass (png_check_chunk_length):
// the filtered data of the whole image and zlib's overhead on it, or its cap for
// ancillary chunks, whichever is larger.  libpng allows an interlaced file six bytes more
// a row.
uint64_t IdatLimit(uint32_t width, uint32_t height, unsigned channels, unsigned bit_depth,
                   bool interlaced);

// png_read_info stopped just past the first IDAT chunk's length and name: the reader goes
// back to read them again, for the length and the chunk's CRC.
bool StartImageData(ChunkReader* reader);

// The next piece of the image data's stream, at most buffer_bytes of it: the rest of this
// IDAT chunk, or of the IDAT chunks after it.  False where libpng would meet the end of
// the image data or a fault.
bool NextImageData(ChunkReader* reader, const uint8_t** data, size_t* length);

// The stream ended with the last byte handed out: its chunk must hold no more, and its
// CRC be right.
bool EndImageData(ChunkReader* reader);

// The chunks after the image data, to IEND and its CRC; libpng reads no further.
bool ReadChunksToEnd(ChunkReader* reader);

}  // namespace kvt

#endif
