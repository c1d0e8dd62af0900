/*
 * Splits PNG bytes into chunks and turns their IDAT data back into rows. WalkChunks finds the
 * chunks and tolerates damage, and SplitChunks puts strict checks on top of it. From there
 * JoinIdat gathers the compressed stream, Inflate or InflateUpTo undoes the zlib layer, and
 * Unfilter cuts the result into rows. PartStarts and InflatePart work on the joined stream
 * instead, to show that each part inflates without the ones before it. No state is kept between
 * calls.
 */
#include "png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "png_builder.h"
#include "png_decoder.h"

namespace kvt::test {
namespace {

// Big-endian, as PNG stores its numbers: 00 00 20 00 gives 8192. Each byte is widened to uint32_t
// first, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t GetU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

}  // namespace

std::vector<PngChunk> WalkChunks(const uint8_t* file, size_t size, size_t* end) {
  std::vector<PngChunk> chunks;
  size_t at = 8;
  // 12 bytes are the least a chunk takes: length, type and CRC. Testing size >= at first keeps the
  // unsigned subtraction from wrapping when the file is shorter than the signature.
  while (size >= at && size - at >= 12) {
    const uint32_t length = GetU32(file + at);
    // Compares what is left with the length instead of adding the length to the offset, so a huge
    // length cannot overflow. With 33 bytes and at = 8, 13 are left for data: an IHDR of 13 fits
    // and the walk goes on at 33.
    if (size - at - 12 < length) break;
    PngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(file + at + 4), 4);
    chunk.data.assign(file + at + 8, file + at + 8 + length);
    // The CRC covers the type and the data, not the length field. A mismatch is only recorded in
    // crc_ok; the walk goes on.
    const uLong crc = crc32(0, file + at + 4, 4 + length);
    chunk.crc_ok = crc == GetU32(file + at + 8 + length);
    chunk.offset = at;
    chunks.push_back(std::move(chunk));
    at += 12 + size_t{length};
  }
  // A file shorter than 8 bytes leaves at = 8, so the stop is capped at the file's size.
  if (end) *end = std::min(at, size);
  return chunks;
}

std::vector<PngChunk> SplitChunks(const std::vector<uint8_t>& file) {
  const std::vector<uint8_t> signature = PngSignature();
  if (file.size() < 8 || !std::equal(signature.begin(), signature.end(), file.begin())) {
    throw std::runtime_error("no PNG signature");
  }
  size_t end = 0;
  std::vector<PngChunk> chunks = WalkChunks(file.data(), file.size(), &end);
  // Comes before the check of the walk's end, so that stray bytes after IEND get their own message
  // rather than being taken for a cut chunk. A file with no IEND at all passes both checks.
  for (const PngChunk& chunk : chunks) {
    if (chunk.type == "IEND" && chunk.offset + 12 + chunk.data.size() != file.size()) {
      throw std::runtime_error("bytes after IEND");
    }
  }
  if (end != file.size()) throw std::runtime_error("a chunk runs past the end");
  return chunks;
}

size_t ChunkOffset(const std::vector<uint8_t>& file, const char* type) {
  for (const PngChunk& chunk : WalkChunks(file.data(), file.size(), nullptr)) {
    if (chunk.type == type) return chunk.offset;
  }
  throw std::runtime_error(std::string("no chunk ") + type);
}

// Only the size is checked; the field values are handed on as they stand, valid or not.
IhdrFields ParseIhdr(const std::vector<uint8_t>& data) {
  if (data.size() != 13) throw std::runtime_error("IHDR is not 13 bytes");
  return {GetU32(&data[0]), GetU32(&data[4]), data[8], data[9], data[10], data[11], data[12]};
}

// Takes IDAT chunks wherever they stand and whatever their crc_ok says; callers that care must
// check that themselves.
std::vector<uint8_t> JoinIdat(const std::vector<PngChunk>& chunks) {
  std::vector<uint8_t> joined;
  for (const PngChunk& chunk : chunks) {
    if (chunk.type == "IDAT") joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
  }
  return joined;
}

// Keeps what came out before an error, so a damaged stream yields its readable beginning. With a
// limit of 0 nothing is inflated and the stream counts as not ended.
std::vector<uint8_t> InflateUpTo(const std::vector<uint8_t>& stream, size_t limit, bool* ended) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
  std::vector<uint8_t> out;
  uint8_t buffer[16384];
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int status = Z_OK;
  while (status == Z_OK && out.size() < limit) {
    z.next_out = buffer;
    // The last round offers only what the limit still allows: for 20000 bytes, 16384 and then
    // 3616. If the limit is met before zlib reports the end of the stream, `ended` is false.
    z.avail_out = static_cast<uInt>(std::min(sizeof buffer, limit - out.size()));
    const uInt offered = z.avail_out;
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (offered - z.avail_out));
    if (status == Z_OK && z.avail_out == offered) break;  // no progress: input used up
  }
  if (ended) *ended = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream) {
  bool ended = false;
  std::vector<uint8_t> out = InflateUpTo(stream, SIZE_MAX, &ended);
  if (!ended) throw std::runtime_error("the zlib stream is damaged or has trailing bytes");
  return out;
}

// Searches for the bytes of the end mark without decoding the deflate data. If the mark starts at
// offset 12, the next part starts at 21; a mark at the very end of the stream gives a start equal
// to its size.
std::vector<size_t> PartStarts(const std::vector<uint8_t>& stream) {
  static const uint8_t kEnd[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  std::vector<size_t> starts{2};
  auto at = stream.begin();
  while ((at = std::search(at, stream.end(), std::begin(kEnd), std::end(kEnd))) != stream.end()) {
    at += sizeof kEnd;
    starts.push_back(static_cast<size_t>(at - stream.begin()));
  }
  return starts;
}

// For the last part, `end` must leave out the 4-byte Adler-32 that closes a zlib stream: with 100
// bytes it is 96. Raw inflation stops before those bytes, and they would count as left over.
std::vector<uint8_t> InflatePart(const std::vector<uint8_t>& stream, size_t begin, size_t end,
                                 bool last) {
  if (begin > end || end > stream.size()) throw std::runtime_error("no such part");
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum expected, and 15
  // allows the full 32 KiB of distance.
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  std::vector<uint8_t> out;
  uint8_t buffer[16384];
  z.next_in = const_cast<Bytef*>(stream.data() + begin);
  z.avail_in = static_cast<uInt>(end - begin);
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_SYNC_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    if (status == Z_OK && z.avail_in == 0 && z.avail_out > 0) break;
  }
  // zlib's data_type: the unused bits of the last byte, +64 in the last block, +128 at a
  // block boundary.
  const int boundary = z.data_type;
  const std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  // Both tests after the colon belong to a part that is not the last. Exactly 128 means a block
  // boundary with no unused bits and outside the final block, so the next part can start on a
  // whole byte.
  if (last ? status != Z_STREAM_END : status != Z_OK || boundary != 128) {
    throw std::runtime_error("the part does not inflate alone to its end: status " +
                             std::to_string(status) + " " + message);
  }
  // Reached only by a last part whose final block ends early: the others leave the loop with Z_OK
  // only once their input is used up.
  if (z.avail_in != 0) throw std::runtime_error("the part ends before its end");
  return out;
}

std::vector<std::vector<uint8_t>> Unfilter(const std::vector<uint8_t>& filtered, size_t row_bytes,
                                           size_t pixel_bytes, size_t height,
                                           std::vector<uint8_t>* filters) {
  if (filtered.size() != (row_bytes + 1) * height) {
    throw std::runtime_error("filtered data has the wrong size");
  }
  std::vector<uint8_t> data = filtered;
  // The filter types are appended, not replacing what `filters` holds, and are taken before the
  // rows are changed in place.
  for (size_t y = 0; y < height; ++y) filters->push_back(data[y * (row_bytes + 1)]);
  kvt::test::Unfilter(data.data(), static_cast<uint32_t>(height), row_bytes, pixel_bytes);
  std::vector<std::vector<uint8_t>> rows;
  for (size_t y = 0; y < height; ++y) {
    // Skips the filter byte: with 4-byte rows the stride is 5, so row 2 starts at byte 11.
    const auto row = data.begin() + static_cast<std::ptrdiff_t>(y * (row_bytes + 1) + 1);
    rows.emplace_back(row, row + static_cast<std::ptrdiff_t>(row_bytes));
  }
  return rows;
}

}  // namespace kvt::test
