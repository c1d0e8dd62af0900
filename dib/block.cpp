// DIB blocks: creation, sizes and the row addressing rule.
#include <cstdlib>
#include <cstring>

#include "dib.h"
#include "seams.h"

namespace kvt {
namespace {

// Builds DIB blocks and locates the rows inside them. CreateDib and CreateDibHeader both go
// through MakeBlock, which turns the depth into a storable bit count, sizes the block, fills in
// header and colour table and hands it back unlocked. The header then carries all that
// DibRowOffset needs, so CreateRowPointers works from the locked block alone. MakeBlock and
// DibBlockSize hold the same size formula and must change together.
BITMAPINFOHEADER MakeHeader(uint16_t width, uint16_t height, uint16_t bit_count,
                            uint32_t size_image) {
  BITMAPINFOHEADER header{};
  header.biSize = kDibHeaderBytes;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = bit_count;
  header.biCompression = BI_RGB;
  header.biSizeImage = size_image;
  header.biClrUsed = DibColorCount(bit_count);
  header.biClrImportant = header.biClrUsed;
  return header;
}

// Turns red, green, blue triplets into blue, green, red, 0 quads: entry 1 comes from palette bytes
// 3 to 5 and fills table bytes 4 to 7.
void WriteColorTable(uint8_t* table, const uint8_t* palette, uint32_t entries) {
  for (uint32_t i = 0; i < entries; ++i) {
    RGBQUAD quad{palette[3 * i + 2], palette[3 * i + 1], palette[3 * i], 0};
    std::memcpy(table + 4 * i, &quad, sizeof quad);
  }
}

// Makes a block with the header and colour table in place and `pixel_bytes` of zeros
// behind them.  The size is checked before anything is allocated.
HGLOBAL MakeBlock(uint16_t width, uint16_t height, const uint8_t* palette, uint16_t depth,
                  bool with_pixels) {
  const uint16_t bit_count = AdjustDIBits(depth);
  const uint64_t pixel_bytes = with_pixels ? DibStride(bit_count, width) * height : 0;
  const uint32_t entries = DibColorCount(bit_count);
  const uint64_t block_bytes = kDibHeaderBytes + 4ull * entries + pixel_bytes;
  // Must precede the casts to SIZE_T and uint32_t below, which could otherwise cut the size short.
  if (block_bytes > kLargestDibBlock) return nullptr;

  HGLOBAL block = GlobalAlloc(kDibBlockFlags, static_cast<SIZE_T>(block_bytes));
  if (!block) return nullptr;
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  if (!bytes) {
    GlobalFree(block);
    return nullptr;
  }
  const BITMAPINFOHEADER header =
      MakeHeader(width, height, bit_count, static_cast<uint32_t>(pixel_bytes));
  std::memcpy(bytes, &header, sizeof header);
  // Without a palette the table stays black, because GMEM_ZEROINIT cleared it.
  if (palette) WriteColorTable(bytes + kDibHeaderBytes, palette, entries);
  GlobalUnlock(block);
  return block;
}

}  // namespace

uint16_t AdjustDIBits(uint16_t depth) {
  if (depth == 1) return 1;
  if (depth >= 2 && depth <= 4) return 4;
  if (depth >= 5 && depth <= 8) return 8;
  return 24;
}

uint32_t DibColorCount(uint32_t bit_count) {
  return bit_count <= 8 ? 1u << bit_count : 0;
}

uint64_t DibStride(uint32_t bit_count, uint64_t width) {
  // Rounds up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4 words,
  // 16 bytes.
  return (uint64_t{bit_count} * width + 31) / 32 * 4;
}

uint64_t DibBlockSize(uint64_t width, uint64_t height, uint16_t depth) {
  const uint16_t bit_count = AdjustDIBits(depth);
  // Width and height come from 31-bit PNG fields: the product stays far inside 64 bits.
  return kDibHeaderBytes + 4ull * DibColorCount(bit_count) + DibStride(bit_count, width) * height;
}

HGLOBAL CreateDib(uint16_t width, uint16_t height, const uint8_t* palette, uint16_t depth) {
  return MakeBlock(width, height, palette, depth, true);
}

HGLOBAL CreateDibHeader(uint16_t width, uint16_t height, const uint8_t* palette, uint16_t depth) {
  return MakeBlock(width, height, palette, depth, false);
}

uint64_t DibRowOffset(const BITMAPINFOHEADER& header, uint32_t row) {
  const uint64_t stride = DibStride(header.biBitCount, static_cast<uint32_t>(header.biWidth));
  // Flips top-down to bottom-up: with a height of 3, row 0 is stored row 2. A row at or past the
  // height would wrap to a huge offset.
  const uint64_t stored_row = static_cast<uint64_t>(header.biHeight) - 1 - row;
  return uint64_t{header.biSize} + 4ull * header.biClrUsed + stride * stored_row;
}

uint8_t** CreateRowPointers(void* locked_block) {
  BITMAPINFOHEADER header;
  std::memcpy(&header, locked_block, sizeof header);
  if (header.biHeight <= 0) return nullptr;
  const auto height = static_cast<uint32_t>(header.biHeight);
  if (!AllocationMayProceed(AllocationSite::row_pointers)) return nullptr;
  auto** rows = static_cast<uint8_t**>(std::calloc(height, sizeof(uint8_t*)));
  if (!rows) return nullptr;
  auto* base = static_cast<uint8_t*>(locked_block);
  // These point into the block itself, so they hold only while it stays locked.
  for (uint32_t r = 0; r < height; ++r) rows[r] = base + DibRowOffset(header, r);
  return rows;
}

// Frees the array alone, never the block; null is harmless.
void FreeRowPointers(uint8_t** rows) {
  std::free(rows);
}

}  // namespace kvt
