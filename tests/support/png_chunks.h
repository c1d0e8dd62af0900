// png_chunks.h: taking a PNG file apart, independently of libpng: the one chunk walker of
// the tests, the fuzz targets and the benchmarks.
//
// The chunks are split and their CRCs checked here, the IDAT data is inflated with zlib,
// and the rows are unfiltered by png_decoder.h's code (all five filter types), so that a
// test can compare a file with the image it should hold byte by byte.
#ifndef KVTPNG32_TESTS_SUPPORT_PNG_CHUNKS_H
#define KVTPNG32_TESTS_SUPPORT_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt::test {

struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
  bool crc_ok;
  size_t offset;  // of the chunk's length field in the file
};

// The whole chunks after the signature, in order, up to the first chunk that does not
// fit in the file (or the end); `end` gets the offset where the walk stopped.  Checks
// neither the signature nor the order; a file shorter than the signature has no chunks.
std::vector<PngChunk> WalkChunks(const uint8_t* file, size_t size, size_t* end);

// The chunks of a file, in order.  Throws std::runtime_error when the file does not start
// with the signature, a chunk runs past the end, or bytes follow IEND.
std::vector<PngChunk> SplitChunks(const std::vector<uint8_t>& file);

// Offset of the first chunk of `type` (its length field); throws std::runtime_error when
// the file has none.
size_t ChunkOffset(const std::vector<uint8_t>& file, const char* type);

// The IHDR fields.
struct IhdrFields {
  uint32_t width;
  uint32_t height;
  uint8_t bit_depth;
  uint8_t color_type;
  uint8_t compression;
  uint8_t filter;
  uint8_t interlace;
};
IhdrFields ParseIhdr(const std::vector<uint8_t>& data);

// The data of every IDAT chunk, concatenated in order.
std::vector<uint8_t> JoinIdat(const std::vector<PngChunk>& chunks);

// As much of a zlib stream as inflates, up to `limit` bytes; `ended` (when not null) tells
// whether the stream ended there exactly, with no bytes after it.
std::vector<uint8_t> InflateUpTo(const std::vector<uint8_t>& stream, size_t limit, bool* ended);

// A whole zlib stream inflated; throws std::runtime_error unless it ends exactly at the
// end of `stream`.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream);

// Where each independent part of a zlib stream begins, as the module's write makes them:
// the first just after the 2-byte zlib header, each later one just after the 9 bytes
// 00 00 FF FF 00 00 00 FF FF (a sync flush and one more empty stored block) that end the
// part before.  A stream of one part gives {2}.
std::vector<size_t> PartStarts(const std::vector<uint8_t>& stream);

// Stream bytes [begin, end) inflated as raw deflate data with no history, so that zlib
// refuses any distance reaching before `begin`.  `last`: the data must end the deflate
// stream exactly at `end`; else it must end exactly at `end` on a block boundary, after an
// empty stored block.  Throws std::runtime_error otherwise.
std::vector<uint8_t> InflatePart(const std::vector<uint8_t>& stream, size_t begin, size_t end,
                                 bool last);

// Rows of a non-interlaced image: `height` rows of `row_bytes` bytes after their filter
// byte, with `pixel_bytes` bytes per pixel (rounded up to 1 below 8 bits).  The filter
// type of each row goes to `filters`.  Throws std::runtime_error on a size mismatch or an
// unknown filter type.
std::vector<std::vector<uint8_t>> Unfilter(const std::vector<uint8_t>& filtered, size_t row_bytes,
                                           size_t pixel_bytes, size_t height,
                                           std::vector<uint8_t>* filters);

}  // namespace kvt::test

#endif
