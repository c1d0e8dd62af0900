#include "chunk_reader.h"

#include <cstring>

#include "big_endian.h"
#include "chunk_rules.h"
#include "crc32.h"

namespace kvt {
namespace {

constexpr long kChunkHeaderBytes = 8;  // length and name
constexpr long kChunkCrcBytes = 4;

bool Decline(ChunkReader* reader, ReadDecline reason) {
  reader->decline = reason;
  return false;
}

bool ReadExactly(ChunkReader* reader, uint8_t* data, size_t length) {
  return std::fread(data, 1, length, reader->stream) == length ||
         Decline(reader, ReadDecline::file_cut);
}

// The chunk's CRC, read from the stream, is the one computed.
bool CrcMatches(ChunkReader* reader, ReadDecline otherwise) {
  uint8_t stored[4];
  if (!ReadExactly(reader, stored, 4)) return false;
  return BigEndian32(stored) == reader->crc || Decline(reader, otherwise);
}

// The next chunk's length and name; false on a short read or a length libpng refuses.
bool ReadChunkHeader(ChunkReader* reader, uint8_t name[4]) {
  uint8_t header[kChunkHeaderBytes];
  if (!ReadExactly(reader, header, sizeof header)) return false;
  const uint32_t length = BigEndian32(header);
  if (length > kLargestChunkLength) return Decline(reader, ReadDecline::invalid_chunk);
  std::memcpy(name, header + 4, 4);
  reader->chunk_left = length;
  reader->crc = Crc32(0, name, 4);
  return true;
}

// The header of an IDAT chunk that continues the image data.
bool IsIdatWithin(ChunkReader* reader, const uint8_t name[4]) {
  if (std::memcmp(name, "IDAT", 4) != 0) return Decline(reader, ReadDecline::image_data_cut);
  return reader->chunk_left <= reader->idat_limit || Decline(reader, ReadDecline::idat_too_long);
}

// The rest of the current chunk read, its CRC checked.
bool ReadRestOfChunk(ChunkReader* reader, ReadDecline wrong_crc) {
  while (reader->chunk_left > 0) {
    const size_t length =
        reader->chunk_left < reader->buffer_bytes ? reader->chunk_left : reader->buffer_bytes;
    if (!ReadExactly(reader, reader->buffer, length)) return false;
    reader->crc = Crc32(reader->crc, reader->buffer, length);
    reader->chunk_left -= static_cast<uint32_t>(length);
  }
  return CrcMatches(reader, wrong_crc);
}

// The rest of the current chunk and its CRC passed over unread, as libpng passes over an
// ancillary chunk whose CRC it would at most warn of.  A seek past the file's end
// succeeds, and the next header's read then fails, as libpng's read of the chunk would.
// Two seeks, since a long may have 32 bits.
bool SkipRestOfChunk(ChunkReader* reader) {
  if (std::fseek(reader->stream, static_cast<long>(reader->chunk_left), SEEK_CUR) != 0 ||
      std::fseek(reader->stream, kChunkCrcBytes, SEEK_CUR) != 0) {
    return Decline(reader, ReadDecline::file_cut);
  }
  reader->chunk_left = 0;
  return true;
}

// Reads into the piece, counting the file's bytes read for it; false on a short read.
bool ReadIntoPiece(ChunkReader* reader, uint8_t* data, size_t length) {
  const size_t got = std::fread(data, 1, length, reader->stream);
  reader->piece_file_bytes += static_cast<uint32_t>(got);
  return got == length;
}

// Back to the piece's chunk end `index`, after what the piece read past it: the reader
// stands just past that chunk's data, its CRC unread, as though the piece had ended there.
bool BackToChunkEnd(ChunkReader* reader, unsigned index) {
  const ChunkEnd end = reader->ends[index];
  const long back = static_cast<long>(reader->piece_file_bytes - end.file_at);
  if (back != 0 && std::fseek(reader->stream, -back, SEEK_CUR) != 0) {
    return Decline(reader, ReadDecline::file_cut);
  }
  reader->piece_bytes = end.at;
  reader->piece_file_bytes = end.file_at;
  reader->chunk_ends = index;
  reader->chunk_left = 0;
  reader->crc = end.crc;
  return true;
}

// At the end of a chunk within a piece: its CRC and the next chunk's header read, and
// true where that chunk is more image data.  Anything else (a wrong CRC, a cut, another
// chunk, a length libpng refuses) sends the reader back to the chunk's end, where the next
// piece meets it as the old reader met it; false then, and the piece ends.
bool CrossChunkEnd(ChunkReader* reader) {
  if (reader->chunk_ends == kMostChunkEnds) return false;
  reader->ends[reader->chunk_ends++] =
      ChunkEnd{reader->piece_bytes, reader->crc, reader->piece_file_bytes};
  uint8_t tail[kChunkCrcBytes + kChunkHeaderBytes] = {};  // the CRC, the next length and name
  const bool read = ReadIntoPiece(reader, tail, sizeof tail);
  const uint8_t* name = tail + kChunkCrcBytes + 4;
  const uint32_t length = BigEndian32(tail + kChunkCrcBytes);
  if (!read || BigEndian32(tail) != reader->crc || length > kLargestChunkLength ||
      std::memcmp(name, "IDAT", 4) != 0 || length > reader->idat_limit) {
    BackToChunkEnd(reader, reader->chunk_ends - 1);
    return false;
  }
  reader->chunk_left = length;
  reader->crc = Crc32(0, name, 4);
  return true;
}

}  // namespace

uint64_t IdatLimit(uint32_t width, uint32_t height, unsigned channels, unsigned bit_depth,
                   bool interlaced) {
  uint64_t row_factor =
      uint64_t{width} * channels * (bit_depth > 8 ? 2 : 1) + 1 + (interlaced ? 6 : 0);
  uint64_t limit = kLargestChunkLength;
  if (height <= UINT32_MAX / row_factor) limit = height * row_factor;
  if (row_factor > 32566) row_factor = 32566;
  limit += 6 + 5 * (limit / row_factor + 1);
  if (limit > kLargestChunkLength) limit = kLargestChunkLength;
  return limit > kLargestAncillaryChunk ? limit : kLargestAncillaryChunk;
}

bool StartImageData(ChunkReader* reader) {
  if (std::fseek(reader->stream, -kChunkHeaderBytes, SEEK_CUR) != 0) {
    return Decline(reader, ReadDecline::file_cut);
  }
  uint8_t name[4];
  return ReadChunkHeader(reader, name) && IsIdatWithin(reader, name);
}

bool NextImageData(ChunkReader* reader, const uint8_t** data, size_t* length) {
  while (reader->chunk_left == 0) {
    uint8_t name[4];
    if (!CrcMatches(reader, ReadDecline::idat_crc) || !ReadChunkHeader(reader, name) ||
        !IsIdatWithin(reader, name)) {
      return false;
    }
  }
  reader->piece_bytes = 0;
  reader->piece_file_bytes = 0;
  reader->chunk_ends = 0;
  while (reader->piece_bytes < reader->buffer_bytes) {
    if (reader->chunk_left == 0 && !CrossChunkEnd(reader)) break;
    const size_t room = reader->buffer_bytes - reader->piece_bytes;
    const size_t take = reader->chunk_left < room ? reader->chunk_left : room;
    uint8_t* to = reader->buffer + reader->piece_bytes;
    if (!ReadIntoPiece(reader, to, take)) {
      if (reader->chunk_ends == 0) return Decline(reader, ReadDecline::file_cut);
      if (!BackToChunkEnd(reader, reader->chunk_ends - 1)) return false;
      break;
    }
    reader->crc = Crc32(reader->crc, to, take);
    reader->chunk_left -= static_cast<uint32_t>(take);
    reader->piece_bytes += static_cast<uint32_t>(take);
  }
  if (reader->decline != ReadDecline::none) return false;
  *data = reader->buffer;
  *length = reader->piece_bytes;
  return true;
}

bool ImageDataEndsAt(ChunkReader* reader, size_t left) {
  const size_t at = reader->piece_bytes - left;
  for (unsigned i = 0; i < reader->chunk_ends && reader->ends[i].at <= at; ++i) {
    if (reader->ends[i].at == at) return BackToChunkEnd(reader, i);
  }
  return left == 0 || Decline(reader, ReadDecline::data_after_stream);
}

bool EndImageData(ChunkReader* reader) {
  if (reader->chunk_left != 0) return Decline(reader, ReadDecline::data_after_stream);
  return CrcMatches(reader, ReadDecline::idat_crc);
}

bool ReadChunksToEnd(ChunkReader* reader) {
  for (;;) {
    uint8_t name[4];
    if (!ReadChunkHeader(reader, name)) return false;
    switch (ClassifyChunkAfterData(name)) {
      case ChunkAfterData::end:
        if (reader->chunk_left != 0) return Decline(reader, ReadDecline::iend_with_data);
        return CrcMatches(reader, ReadDecline::chunk_crc);
      case ChunkAfterData::idat:
        if (!ReadRestOfChunk(reader, ReadDecline::chunk_crc)) return false;
        break;
      case ChunkAfterData::skipped:
        if (!SkipRestOfChunk(reader)) return false;
        break;
      case ChunkAfterData::handled:
        return Decline(reader, ReadDecline::handled_chunk);
      case ChunkAfterData::refused:
        return Decline(reader, ReadDecline::critical_chunk);
      case ChunkAfterData::invalid:
        return Decline(reader, ReadDecline::invalid_chunk);
    }
  }
}

}  // namespace kvt
