/*
 * Moves DIB blocks between byte vectors and global memory, collects what the exports return, and
 * says in words where two blocks differ. Contents are copied out under a lock that is released
 * again, so comparisons work on plain vectors. BlockDifference stops at the first difference,
 * going from header to size, colour table and pixels, because each stage relies on the earlier
 * ones having matched.
 */
#include "blocks.h"

#include <algorithm>
#include <cstdio>

#include "dib_layout.h"

namespace kvt::test {

// The caller owns the handle and frees it. Null comes back when the allocation fails.
HGLOBAL BlockFrom(const std::vector<uint8_t>& bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (block && !bytes.empty()) {
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  return block;
}

std::vector<uint8_t> BlockContents(HGLOBAL block) {
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  // A handle that cannot be locked reads as an empty vector, the same as a block without bytes.
  if (!bytes) return {};
  std::vector<uint8_t> copy(bytes, bytes + GlobalSize(block));
  GlobalUnlock(block);
  return copy;
}

unsigned LockCount(HGLOBAL block) {
  return GlobalFlags(block) & GMEM_LOCKCOUNT;
}

BITMAPINFOHEADER HeaderOf(const std::vector<uint8_t>& bytes) {
  BITMAPINFOHEADER header{};
  // A block shorter than the header fills only the leading fields; the rest stay zero.
  std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
  return header;
}

BITMAPINFOHEADER HeaderOf(HGLOBAL block) {
  return HeaderOf(BlockContents(block));
}

HGLOBAL MakeFilledBlock(uint16_t bits, uint16_t width, uint16_t height, uint32_t seed,
                        bool smooth) {
  BlockShape shape{bits, width, height, seed};
  shape.smooth = smooth;
  return BlockFrom(MakeBlockBytes(shape));
}

Returned Take(HGLOBAL block) {
  Returned returned;
  // Taken before the Global calls below, so it belongs to the export that produced `block`.
  returned.outcome = PNGGetLastError();
  if (!block) return returned;
  returned.present = true;
  // Must come before BlockContents, whose own lock would otherwise be the one at risk of being
  // counted.
  returned.unlocked = LockCount(block) == 0;
  returned.bytes = BlockContents(block);
  GlobalFree(block);
  return returned;
}

Returned ReadBlock(const std::string& path) {
  return Take(PNGReadGraphicFile(path.c_str()));
}

Returned QueryBlock(const std::string& path) {
  return Take(PNGGetFileInformation(path.c_str()));
}

// Derives the block expected of a header query from a full one: cut to the length
// DeclaredBlockBytes gives, never beyond the input, with biSizeImage set to zero.
std::vector<uint8_t> HeaderBlockOf(const std::vector<uint8_t>& full_block) {
  BITMAPINFOHEADER header = HeaderOf(full_block);
  const size_t size = std::min<uint64_t>(full_block.size(), DeclaredBlockBytes(header, false));
  std::vector<uint8_t> described(full_block.begin(),
                                 full_block.begin() + static_cast<std::ptrdiff_t>(size));
  header.biSizeImage = 0;
  // The changed header goes back over the copy, cut short when the copy holds fewer than 40 bytes.
  std::memcpy(described.data(), &header, std::min(size, sizeof header));
  return described;
}

namespace {

struct Field {
  const char* name;
  size_t offset;
  size_t bytes;
  bool is_signed;
};
// Offsets and sizes follow BITMAPINFOHEADER; the order here decides which differing field is
// reported first.
constexpr Field kFields[] = {
    {"biSize", 0, 4, false},          {"biWidth", 4, 4, true},
    {"biHeight", 8, 4, true},         {"biPlanes", 12, 2, false},
    {"biBitCount", 14, 2, false},     {"biCompression", 16, 4, false},
    {"biSizeImage", 20, 4, false},    {"biXPelsPerMeter", 24, 4, true},
    {"biYPelsPerMeter", 28, 4, true}, {"biClrUsed", 32, 4, false},
    {"biClrImportant", 36, 4, false},
};

// A little-endian field, or nothing when the block ends inside it.
std::string FieldValue(const std::vector<uint8_t>& block, const Field& field) {
  if (block.size() < field.offset + field.bytes) return "(past the end)";
  uint32_t value = 0;
  // Goes from the highest byte down: for the bytes 2C 01, value becomes 1, then 1 * 256 + 44 =
  // 300.
  for (size_t i = field.bytes; i-- > 0;) value = value << 8 | block[field.offset + i];
  if (field.is_signed) return std::to_string(static_cast<int32_t>(value));
  return std::to_string(value);
}

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

std::string Quad(const uint8_t* quad) {
  return "(blue " + std::to_string(quad[0]) + ", green " + std::to_string(quad[1]) + ", red " +
         std::to_string(quad[2]) + ", reserved " + std::to_string(quad[3]) + ")";
}

// The pixel that byte `at` of a row of `bits`-bit pixels holds where the two bytes differ.
std::string PixelAt(size_t at, uint8_t actual, uint8_t expected, unsigned bits, uint64_t width) {
  // Channels in the order a 24-bit pixel stores them: byte 7 of a row is column 2, green.
  static const char* const kChannels[] = {"blue", "green", "red"};
  if (at >= PackedRowBytes(bits, width)) return "row padding";
  if (bits >= 8) {
    const size_t pixel_bytes = bits / 8;
    std::string where = "column " + std::to_string(at / pixel_bytes);
    if (bits == 24) where += std::string(" (") + kChannels[at % 3] + ")";
    return where;
  }
  // Finds the highest differing bit, as the leftmost pixel sits in the high bits. The two bytes
  // must differ, or the loop has no bit to stop at.
  unsigned high = 7;
  while (!(((actual ^ expected) >> high) & 1)) --high;
  // With 4 bits per pixel, byte 2 and highest differing bit 3, this is (16 + 4) / 4 = column 5.
  const uint64_t x = (at * 8 + (7 - high)) / bits;
  // A last byte may be only partly used: with 1 bit and width 5, bits 2 to 0 hold no pixel.
  if (x >= width) return "bits past the last pixel";
  return "column " + std::to_string(x);
}

}  // namespace

// Returns an empty string for equal blocks, else a description of the first difference found.
std::string BlockDifference(const std::vector<uint8_t>& actual,
                            const std::vector<uint8_t>& expected) {
  if (actual == expected) return "";
  for (const Field& field : kFields) {
    const std::string a = FieldValue(actual, field);
    const std::string e = FieldValue(expected, field);
    if (a != e) return std::string("header field ") + field.name + ": " + a + ", expected " + e;
  }
  // From here on both sizes are equal, so one index serves both vectors.
  if (actual.size() != expected.size()) {
    return "block of " + std::to_string(actual.size()) + " bytes, expected " +
           std::to_string(expected.size());
  }
  // The fields above matched, so the expected header describes both blocks.
  const BITMAPINFOHEADER h = HeaderOf(expected);
  // Covers a header longer than 40 bytes: a biSize of 124 compares bytes 40 to 123.
  for (uint64_t at = sizeof h; at < std::min<uint64_t>(h.biSize, expected.size()); ++at) {
    if (actual[at] != expected[at]) {
      return "header byte " + std::to_string(at) + ": " + Hex(actual[at]) + ", expected " +
             Hex(expected[at]);
    }
  }
  // Limited to the block's size, as the header may declare more table than the bytes hold.
  const uint64_t table_end = std::min<uint64_t>(PixelsOffsetOf(h), expected.size());
  for (uint64_t at = h.biSize; at < table_end; at += 4) {
    if (at + 4 > table_end) break;
    if (std::memcmp(&actual[at], &expected[at], 4) != 0) {
      return "colour-table entry " + std::to_string((at - h.biSize) / 4) + ": " +
             Quad(&actual[at]) + ", expected " + Quad(&expected[at]);
    }
  }
  const uint64_t width = h.biWidth > 0 ? static_cast<uint64_t>(h.biWidth) : 0;
  const uint64_t height = h.biHeight > 0 ? static_cast<uint64_t>(h.biHeight) : 0;
  const uint64_t stride = StrideOf(h.biBitCount, width);
  for (uint64_t at = table_end; at < expected.size(); ++at) {
    if (actual[at] == expected[at]) continue;
    // The zero test also keeps the divisions below from dividing by zero.
    if (stride == 0 || at - table_end >= stride * height) {
      return "byte " + std::to_string(at) + " past the rows: " + Hex(actual[at]) + ", expected " +
             Hex(expected[at]);
    }
    const uint64_t stored = (at - table_end) / stride;
    const uint64_t in_row = (at - table_end) % stride;
    // Rows are stored bottom up: with height 40, stored row 0 is image row 39.
    return "image row " + std::to_string(height - 1 - stored) + " (stored row " +
           std::to_string(stored) + "), " +
           PixelAt(in_row, actual[at], expected[at], h.biBitCount, width) + ", byte " +
           std::to_string(in_row) + " of the row: " + Hex(actual[at]) + ", expected " +
           Hex(expected[at]);
  }
  // Only a header shorter than 40 bytes leaves bytes unnamed above.
  const auto first = std::mismatch(actual.begin(), actual.end(), expected.begin());
  // The vectors have equal size but are not equal, so mismatch stops before the end.
  const size_t at = static_cast<size_t>(first.first - actual.begin());
  return "byte " + std::to_string(at) + ": " + Hex(actual[at]) + ", expected " + Hex(expected[at]);
}

}  // namespace kvt::test
