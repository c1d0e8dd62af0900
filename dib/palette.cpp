// Triplet palettes: the fixed palettes, conversion to and from colour tables, and the
// palette of a PNG image.
#include <array>
#include <cstring>

#include "dib.h"

namespace kvt {
namespace {

constexpr uint8_t kMonoPalette[6] = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};

// Built at compile time, so the cube is read-only storage that any thread may read.
constexpr std::array<uint8_t, kTripletPaletteBytes> MakeColorCube() {
  constexpr uint8_t kRedGreen[8] = {0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0, 0xFF};
  constexpr uint8_t kBlue[4] = {0x40, 0x80, 0xC0, 0xFF};
  std::array<uint8_t, kTripletPaletteBytes> cube{};
  for (unsigned entry = 0; entry < 256; ++entry) {
    cube[3 * entry] = kRedGreen[entry >> 5];
    cube[3 * entry + 1] = kRedGreen[(entry >> 2) & 7];
    cube[3 * entry + 2] = kBlue[entry & 3];
  }
  return cube;
}
constexpr std::array<uint8_t, kTripletPaletteBytes> kColorCube = MakeColorCube();

// Colour-table entries of a locked block: the table sits at byte 40 and holds
// 2^biBitCount entries, whatever biSize and biClrUsed say.
unsigned TableEntries(const BITMAPINFO* dib) {
  return DibColorCount(dib->bmiHeader.biBitCount);
}

uint8_t* TableAt(BITMAPINFO* dib) {
  return reinterpret_cast<uint8_t*>(dib) + kDibHeaderBytes;
}

const uint8_t* TableAt(const BITMAPINFO* dib) {
  return reinterpret_cast<const uint8_t*>(dib) + kDibHeaderBytes;
}

}  // namespace

const uint8_t* GetMonoPalette(uint8_t* palette) {
  if (palette) std::memcpy(palette, kMonoPalette, sizeof kMonoPalette);
  return kMonoPalette;
}

uint8_t* GetGreyPalette(uint8_t* palette) {
  for (unsigned i = 0; i < 256; ++i) std::memset(palette + 3 * i, static_cast<int>(i), 3);
  return palette;
}

const uint8_t* GetOrthoPalette(uint8_t* palette) {
  if (palette) std::memcpy(palette, kColorCube.data(), kColorCube.size());
  return kColorCube.data();
}

unsigned GetDibPalette(const BITMAPINFO* dib, uint8_t* palette) {
  const unsigned entries = TableEntries(dib);
  const uint8_t* table = TableAt(dib);
  for (unsigned i = 0; i < entries; ++i) {
    palette[3 * i] = table[4 * i + 2];
    palette[3 * i + 1] = table[4 * i + 1];
    palette[3 * i + 2] = table[4 * i];
  }
  return entries;
}

unsigned PutDibPalette(BITMAPINFO* dib, const uint8_t* palette) {
  const unsigned entries = TableEntries(dib);
  uint8_t* table = TableAt(dib);
  for (unsigned i = 0; i < entries; ++i) {
    table[4 * i] = palette[3 * i + 2];
    table[4 * i + 1] = palette[3 * i + 1];
    table[4 * i + 2] = palette[3 * i];
  }
  return entries;
}

void GetPngImagePalette(uint16_t depth, const uint8_t* triplets, unsigned count, uint8_t* palette) {
  if (AdjustDIBits(depth) == 24) {
    GetOrthoPalette(palette);
    return;
  }
  std::memset(palette, 0, kTripletPaletteBytes);
  if (triplets) {
    std::memcpy(palette, triplets, 3 * (count < 256 ? count : 256));
  } else if (depth == 1) {
    GetMonoPalette(palette);
  } else {
    const unsigned top = (1u << depth) - 1;
    for (unsigned i = 0; i <= top; ++i) {
      std::memset(palette + 3 * i, static_cast<int>(i * 255 / top), 3);
    }
  }
}

}  // namespace kvt
