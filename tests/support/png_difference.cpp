/*
 * Describes in words where two PNG files, or two blocks of filtered image data, first differ.
 * PngFileDifference finds the first differing byte, walks the chunks of both files and names the
 * chunk and field holding it; from the first IDAT on it also inflates both images and lets
 * ImageDataDifference name the row and filter. An empty string means equal, and damaged files
 * still get a description as far as their chunks can be walked.
 */
#include "png_difference.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "png_chunks.h"

namespace kvt::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Inflated image data is compared up to this many bytes at most.
constexpr size_t kMostImageData = size_t{1} << 28;

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

std::string Both(uint8_t actual, uint8_t expected, const std::string& name) {
  return Hex(actual) + ", " + name + " " + Hex(expected);
}

// When one input is the start of the other, the result is the length of the shorter, so callers
// must compare it with both sizes before indexing.
size_t FirstDifference(const Bytes& actual, const Bytes& expected) {
  const size_t common = std::min(actual.size(), expected.size());
  size_t at = 0;
  while (at < common && actual[at] == expected[at]) ++at;
  return at;
}

const char* IhdrField(size_t at) {
  // One entry per byte of the IHDR data, so the multi-byte sizes repeat their name; offsets past
  // 12 give null.
  static const char* const kFields[] = {"width",
                                        "width",
                                        "width",
                                        "width",
                                        "height",
                                        "height",
                                        "height",
                                        "height",
                                        "bit depth",
                                        "colour type",
                                        "compression method",
                                        "filter method",
                                        "interlace method"};
  return at < sizeof kFields / sizeof kFields[0] ? kFields[at] : nullptr;
}

// The field of `chunk` that file byte `at` lies in, and the byte's offset there.
std::string FieldOf(const PngChunk& chunk, size_t at) {
  // `at` must lie within the chunk, or this wraps. For an IHDR at offset 8, file byte 24 is 16
  // bytes in: data byte 8, the bit depth.
  const size_t in_chunk = at - chunk.offset;
  if (in_chunk < 4) return "length field byte " + std::to_string(in_chunk);
  if (in_chunk < 8) return "type field byte " + std::to_string(in_chunk - 4);
  const size_t in_data = in_chunk - 8;
  if (in_data >= chunk.data.size())
    return "CRC byte " + std::to_string(in_data - chunk.data.size());
  std::string where = "data byte " + std::to_string(in_data);
  if (chunk.type == "IHDR" && IhdrField(in_data))
    where += std::string(" (") + IhdrField(in_data) + ")";
  return where;
}

// The chunk that file byte `at` lies in, named with its field; "" past the whole chunks.
std::string ChunkOf(const std::vector<PngChunk>& chunks, size_t at) {
  for (const PngChunk& chunk : chunks) {
    // A chunk spans its data plus 12 bytes of length, type and CRC, and the end is exclusive.
    if (at < chunk.offset || at - chunk.offset >= 12 + chunk.data.size()) continue;
    size_t same_type = 0, place = 0;
    for (const PngChunk& other : chunks) {
      if (other.type != chunk.type) continue;
      ++same_type;
      // Counts chunks of this type up to and including this one, which gives the "2 of 3" used
      // when a type occurs more than once.
      if (other.offset <= chunk.offset) ++place;
    }
    std::string name = chunk.type + " chunk";
    if (same_type > 1) name += " " + std::to_string(place) + " of " + std::to_string(same_type);
    return name + " (file offset " + std::to_string(chunk.offset) + "), " + FieldOf(chunk, at);
  }
  return "";
}

// Bytes of a row of the image that `ihdr` declares; 0 when the rows cannot be told apart
// (an interlaced image, or a colour type or bit depth PNG does not have).
size_t RowBytesOf(const PngChunk& ihdr, size_t* height) {
  // Checked before ParseIhdr, which throws on any other size.
  if (ihdr.type != "IHDR" || ihdr.data.size() != 13) return 0;
  const IhdrFields fields = ParseIhdr(ihdr.data);
  unsigned channels = 0;
  switch (fields.color_type) {
    case 0:
    case 3:
      channels = 1;
      break;
    case 2:
      channels = 3;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      return 0;
  }
  if (fields.interlace != 0 || fields.bit_depth == 0 || fields.bit_depth > 16) return 0;
  *height = fields.height;
  // Multiplied in 64 bits, since a large width times depth and channels does not fit in 32; then
  // rounded up to whole bytes. `height` is set only on this path.
  return static_cast<size_t>((uint64_t{fields.width} * fields.bit_depth * channels + 7) / 8);
}

// The image data of a file, inflated as far as it goes and no further than `limit`.
Bytes ImageDataOf(const std::vector<PngChunk>& chunks, size_t limit) {
  // A failure to start zlib becomes empty data, so the description of the file difference is not
  // lost. Damaged streams do not come this way: InflateUpTo returns what it got.
  try {
    return InflateUpTo(JoinIdat(chunks), limit, nullptr);
  } catch (const std::exception&) {
    return {};
  }
}

// After a difference at or past the first IDAT chunk: the inflated image data compared.
std::string ImageDataNote(const std::vector<PngChunk>& actual,
                          const std::vector<PngChunk>& expected, const std::string& name) {
  // front() below needs at least one chunk.
  if (actual.empty() || expected.empty()) return "";
  size_t height = 0;
  // The reference's header sets the row layout for both sides.
  const size_t row_bytes = RowBytesOf(expected.front(), &height);
  size_t limit = kMostImageData;
  // Dividing avoids overflow in the product: if the height is below the quotient, (row_bytes + 1)
  // * height stays under the cap. 100 RGB pixels of 8 bits by 50 rows give 301 * 50 = 15,050.
  // Unknown rows keep the cap itself.
  if (row_bytes != 0 && height < kMostImageData / (row_bytes + 1)) limit = (row_bytes + 1) * height;
  const Bytes ours = ImageDataOf(actual, limit);
  const Bytes theirs = ImageDataOf(expected, limit);
  if (ours == theirs) return "; the image data inflates to the same bytes";
  return "; the image data: " + ImageDataDifference(ours, theirs, row_bytes, name);
}

}  // namespace

std::string FilterTypeName(uint8_t type) {
  static const char* const kNames[] = {"None", "Sub", "Up", "Average", "Paeth"};
  if (type < 5) return kNames[type];
  return "type " + std::to_string(type);
}

std::string ImageDataDifference(const Bytes& actual, const Bytes& expected, size_t row_bytes,
                                const std::string& name) {
  if (actual == expected) return "";
  const size_t at = FirstDifference(actual, expected);
  // Each row has its filter byte in front. With row_bytes 4, offset 12 is row 2, position 2,
  // reported as byte 1. With row_bytes 0 the stride is 1, which avoids a division by zero, and the
  // row numbers go unused.
  const size_t stride = row_bytes + 1;
  const size_t row = at / stride;
  const size_t in_row = at % stride;
  if (at < actual.size() && at < expected.size()) {
    if (row_bytes == 0) {
      return "byte " + std::to_string(at) + ": " + Both(actual[at], expected[at], name);
    }
    const std::string where = "row " + std::to_string(row);
    // Position 0 is the filter byte, so the types are named instead of shown as hex.
    if (in_row == 0) {
      return where + ": " + FilterTypeName(actual[at]) + ", " + name + " " +
             FilterTypeName(expected[at]);
    }
    // The filter type can be taken from either side: it comes before the first difference, so both
    // agree on it.
    return where + " (" + FilterTypeName(actual[at - in_row]) + "), byte " +
           std::to_string(in_row - 1) + ": " + Both(actual[at], expected[at], name);
  }
  // Here one side is a prefix of the other and `at` is the shorter length. With row_bytes 4, 12
  // bytes end within row 2 and 10 bytes end after row 1.
  std::string text = "image data of " + std::to_string(actual.size()) + " bytes, " + name + " " +
                     std::to_string(expected.size());
  if (row_bytes == 0) return text;
  if (in_row != 0) return text + "; the shorter ends within row " + std::to_string(row);
  // Has to come before the last line, where row - 1 would wrap.
  if (row == 0) return text + "; the shorter has no rows";
  return text + "; the shorter ends after row " + std::to_string(row - 1);
}

std::string PngFileDifference(const Bytes& actual, const Bytes& expected, const std::string& name) {
  if (actual == expected) return "";
  const size_t at = FirstDifference(actual, expected);
  size_t end = 0;
  const std::vector<PngChunk> ours = WalkChunks(actual.data(), actual.size(), &end);
  const std::vector<PngChunk> theirs = WalkChunks(expected.data(), expected.size(), &end);
  std::string text;
  if (at < actual.size() && at < expected.size()) {
    const std::string both = ": " + Both(actual[at], expected[at], name);
    // The walk starts behind the 8-byte signature, so no chunk covers these bytes.
    if (at < 8) return "signature byte " + std::to_string(at) + both;
    // The reference's chunk: up to that byte both files hold the same, up to the field
    // that differs.
    std::string chunk = ChunkOf(theirs, at);
    // The byte may lie in a chunk that is cut short in the reference but whole in the actual file.
    if (chunk.empty()) chunk = ChunkOf(ours, at);
    text = chunk.empty() ? "byte " + std::to_string(at) + ", past the whole chunks" + both
                         : chunk + both;
  } else {
    // One file is the other's start: name the first byte that only the longer one has.
    const bool ours_longer = actual.size() > expected.size();
    const std::string chunk = ChunkOf(ours_longer ? ours : theirs, at);
    text = "a file of " + std::to_string(actual.size()) + " bytes, " + name + " " +
           std::to_string(expected.size()) + "; the longer goes on at byte " + std::to_string(at);
    // No chunk is named when the extra bytes do not form a whole one.
    if (!chunk.empty()) text += ", " + chunk;
  }
  // Takes the earlier of the two files' first IDAT offsets. If neither has one it stays SIZE_MAX
  // and the image data is not compared.
  size_t first_idat = SIZE_MAX;
  for (const std::vector<PngChunk>* chunks : {&ours, &theirs}) {
    for (const PngChunk& chunk : *chunks) {
      if (chunk.type == "IDAT") {
        first_idat = std::min(first_idat, chunk.offset);
        break;
      }
    }
  }
  // A difference before the image data, such as in the header, is described by its chunk alone.
  if (at >= first_idat) text += ImageDataNote(ours, theirs, name);
  return text;
}

}  // namespace kvt::test
