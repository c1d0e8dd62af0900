// write_blocks.h: DIB blocks for the write tests, and what a written file must hold for
// them, worked out from the block's bytes by this file's own arithmetic.
#ifndef KVTPNG32_TESTS_WRITE_BLOCKS_H
#define KVTPNG32_TESTS_WRITE_BLOCKS_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "dib.h"
#include "kvtpng32_platform.h"

namespace kvt::test {

// A small deterministic generator, so that every run writes the same images.
struct Noise {
  uint32_t state;
  uint8_t Next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  }
};

inline unsigned LockCount(HGLOBAL block) {
  return GlobalFlags(block) & GMEM_LOCKCOUNT;
}

inline std::vector<uint8_t> BlockBytes(HGLOBAL block) {
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  std::vector<uint8_t> copy(bytes, bytes + GlobalSize(block));
  GlobalUnlock(block);
  return copy;
}

inline BITMAPINFOHEADER HeaderOf(HGLOBAL block) {
  BITMAPINFOHEADER header;
  std::memcpy(&header, BlockBytes(block).data(), sizeof header);
  return header;
}

// Rewrites header fields of an unlocked block.
template <typename Edit>
void EditHeader(HGLOBAL block, Edit edit) {
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER header;
  std::memcpy(&header, bytes, sizeof header);
  edit(header);
  std::memcpy(bytes, &header, sizeof header);
  GlobalUnlock(block);
}

// A full block made by CreateDib, with a random colour table and every byte of its pixel
// area random, row padding included.  `smooth` makes 24-bit images of gradients and
// repeats (which libpng's filters like) instead of noise.
inline HGLOBAL MakeFilledBlock(uint16_t bits, uint16_t width, uint16_t height, uint32_t seed,
                               bool smooth = false) {
  Noise noise{seed};
  uint8_t palette[768];
  for (uint8_t& byte : palette) byte = noise.Next();
  HGLOBAL block = CreateDib(width, height, palette, bits);
  if (!block) return nullptr;
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  const uint32_t entries = bits <= 8 ? 1u << bits : 0;
  const size_t stride = (size_t{bits} * width + 31) / 32 * 4;
  uint8_t* pixels = bytes + 40 + 4 * entries;
  for (size_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < stride; ++i) {
      uint8_t value = noise.Next();
      if (smooth) {
        switch (y % 4) {
          case 0:
            value = static_cast<uint8_t>(i * 3 + y);  // a ramp along the row
            break;
          case 1:
            value = static_cast<uint8_t>(i % 9 * 20);  // a short pattern
            break;
          case 2:
            value = static_cast<uint8_t>((i / 3) * (y + 1));  // smooth in both directions
            break;
          default:
            value = static_cast<uint8_t>(value / 64 + i);  // a ramp with a little noise
            break;
        }
      }
      pixels[y * stride + i] = value;
    }
  }
  GlobalUnlock(block);
  return block;
}

// The PNG rows a block must give, top row first: the first (bits * width + 7) / 8 bytes of
// each stored row, blue-green-red turned to red-green-blue at 24 bits.
inline std::vector<std::vector<uint8_t>> ExpectedRows(HGLOBAL block) {
  const std::vector<uint8_t> bytes = BlockBytes(block);
  BITMAPINFOHEADER h;
  std::memcpy(&h, bytes.data(), sizeof h);
  const size_t width = static_cast<size_t>(h.biWidth);
  const size_t height = static_cast<size_t>(h.biHeight);
  const size_t stride = (h.biBitCount * width + 31) / 32 * 4;
  const size_t row_bytes = (h.biBitCount * width + 7) / 8;
  std::vector<std::vector<uint8_t>> rows;
  for (size_t r = 0; r < height; ++r) {
    const uint8_t* stored = &bytes[h.biSize + 4 * size_t{h.biClrUsed} + stride * (height - 1 - r)];
    std::vector<uint8_t> row(stored, stored + row_bytes);
    if (h.biBitCount == 24) {
      for (size_t x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The PLTE a block must give: its colour table read as red, green, blue.
inline std::vector<uint8_t> ExpectedPalette(HGLOBAL block) {
  const std::vector<uint8_t> bytes = BlockBytes(block);
  BITMAPINFOHEADER h;
  std::memcpy(&h, bytes.data(), sizeof h);
  std::vector<uint8_t> palette;
  if (h.biBitCount > 8) return palette;
  for (size_t i = 0; i < (size_t{1} << h.biBitCount); ++i) {
    const uint8_t* quad = &bytes[40 + 4 * i];
    palette.insert(palette.end(), {quad[2], quad[1], quad[0]});
  }
  return palette;
}

}  // namespace kvt::test

#endif
