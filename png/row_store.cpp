// The row stores (row_store.h): libpng's transformations, each kind of row in a loop of
// its own.
#include "row_store.h"

#include <cstring>

#include "cpu_features.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KVT_STORE_SSSE3 1
#include <tmmintrin.h>
#else
#define KVT_STORE_SSSE3 0
#endif

namespace kvt {
namespace {

// The bits of a row's last byte that hold pixels.
uint8_t LastByteMask(uint64_t bits) {
  return static_cast<uint8_t>(bits % 8 ? 0xFF << (8 - bits % 8) : 0xFF);
}

// libpng's compositing without gamma (png_do_compose, png_composite and
// png_composite_16 as pnglibconf.h builds them, without division), in its integer types.
inline uint8_t Composite8(unsigned fg, unsigned alpha, uint16_t bg) {
  const auto temp = static_cast<uint16_t>(static_cast<uint16_t>(fg) * static_cast<uint16_t>(alpha) +
                                          bg * static_cast<uint16_t>(255 - alpha) + 128);
  return static_cast<uint8_t>(((temp + (temp >> 8)) >> 8) & 0xFF);
}

inline uint16_t Composite16(uint32_t fg, uint32_t alpha, uint16_t bg) {
  const uint32_t temp = fg * alpha + uint32_t{bg} * (65535 - alpha) + 32768;
  return static_cast<uint16_t>(0xFFFF & ((temp + (temp >> 16)) >> 16));
}

inline uint16_t Sample16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// What libpng's 16-to-8-bit cut keeps of a composited 16-bit sample: its high byte.
inline uint8_t High(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}

inline void PutGrey(uint8_t* out, uint8_t g) {
  out[0] = g;
  out[1] = g;
  out[2] = g;
}

// 1, 4 or 8 bits a pixel, as they are.
void StoreCopy(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint64_t bits = uint64_t{width} * store.pixel_bits;
  const auto bytes = static_cast<size_t>((bits + 7) / 8);
  std::memcpy(out, in, bytes);
  out[bytes - 1] &= LastByteMask(bits);
}

void StoreWidenedTwoBits(const RowStore&, const uint8_t* in, uint8_t* out, uint32_t width) {
  WidenTwoBitPixels(in, out, width);
}

// 1 to 8 bits of grey with a tRNS grey: the key's pixels replaced in the stored bits by
// the background grey, as png_do_compose replaces them; 2-bit pixels then widened.
void StoreKeyedGrey(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  StoreCopy(store, in, out, width);
  const unsigned depth = store.bit_depth;
  const uint16_t key = store.key[0];
  const uint16_t background = store.background[0];
  if (depth == 8) {
    for (uint32_t x = 0; x < width; ++x) {
      if (out[x] == key) out[x] = static_cast<uint8_t>(background);
    }
    return;
  }
  const unsigned top = 8 - depth;  // the shift of a byte's first pixel
  const unsigned sample_mask = (1u << depth) - 1;
  // png_do_compose's masks: 0x7f7f, 0x3f3f or 0x0f0f, shifted to clear one pixel.
  const unsigned clear = (~(sample_mask << top) & 0xFFu) * 0x0101u;
  uint8_t* p = out;
  unsigned shift = top;
  for (uint32_t x = 0; x < width; ++x) {
    if (((*p >> shift) & sample_mask) == key) {
      unsigned tmp = *p & (clear >> (top - shift));
      tmp |= static_cast<unsigned>(background << shift);
      *p = static_cast<uint8_t>(tmp & 0xFF);
    }
    if (shift == 0) {
      shift = top;
      ++p;
    } else {
      shift -= depth;
    }
  }
  if (depth == 2) WidenTwoBitPixels(out, out, width);
}

// 16-bit grey: the high byte three times.
void StoreGrey16(const RowStore&, const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += 2, out += 3) PutGrey(out, in[0]);
}

// 16-bit grey with a tRNS grey, which becomes the background.
void StoreKeyedGrey16(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint16_t key = store.key[0];
  const uint8_t background = High(store.background[0]);
  for (uint32_t x = 0; x < width; ++x, in += 2, out += 3) {
    PutGrey(out, Sample16(in) == key ? background : in[0]);
  }
}

// Red, green, blue to blue, green, red.
void StoreRgb8(const RowStore&, const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

#if KVT_STORE_SSSE3
// Five pixels at a time: 16 bytes in, their first 15 turned around pixel by pixel and
// stored as 16, the last byte overwritten by the next five's or left to the plain tail.
__attribute__((target("ssse3"))) void StoreRgb8Ssse3(const RowStore& store, const uint8_t* in,
                                                     uint8_t* out, uint32_t width) {
  const __m128i turn = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  const size_t bytes = size_t{width} * 3;
  size_t i = 0;
  for (; i + 16 <= bytes; i += 15) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(pixels, turn));
  }
  StoreRgb8(store, in + i, out + i, static_cast<uint32_t>((bytes - i) / 3));
}

#endif

void StoreRgb16(const RowStore&, const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += 6, out += 3) {
    out[0] = in[4];
    out[1] = in[2];
    out[2] = in[0];
  }
}

// Truecolour with a tRNS colour: the key's pixels become the background.
void StoreKeyedRgb8(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint16_t* key = store.key;
  const uint16_t* bg = store.background;
  for (uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
    if (in[0] == key[0] && in[1] == key[1] && in[2] == key[2]) {
      out[0] = static_cast<uint8_t>(bg[0]);
      out[1] = static_cast<uint8_t>(bg[1]);
      out[2] = static_cast<uint8_t>(bg[2]);
    } else {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
}

void StoreKeyedRgb16(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint16_t* key = store.key;
  const uint16_t* bg = store.background;
  for (uint32_t x = 0; x < width; ++x, in += 6, out += 3) {
    if (Sample16(in) == key[0] && Sample16(in + 2) == key[1] && Sample16(in + 4) == key[2]) {
      out[0] = High(bg[0]);
      out[1] = High(bg[1]);
      out[2] = High(bg[2]);
    } else {
      out[0] = in[4];
      out[1] = in[2];
      out[2] = in[0];
    }
  }
}

// Grey and alpha over the background, three times.
void StoreGreyAlpha8(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint16_t bg = store.background[0];
  for (uint32_t x = 0; x < width; ++x, in += 2, out += 3) {
    const unsigned a = in[1];
    uint8_t g = in[0];
    if (a == 0) {
      g = static_cast<uint8_t>(bg);
    } else if (a < 0xFF) {
      g = Composite8(g, a, bg);
    }
    PutGrey(out, g);
  }
}

void StoreGreyAlpha16(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint16_t bg = store.background[0];
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    const uint16_t a = Sample16(in + 2);
    uint16_t v = Sample16(in);
    if (a == 0) {
      v = bg;
    } else if (a < 0xFFFF) {
      v = Composite16(v, a, bg);
    }
    PutGrey(out, High(v));
  }
}

// RGBA over the background, blue, green, red.
void StoreRgbAlpha8(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint16_t* bg = store.background;
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    const unsigned a = in[3];
    if (a == 0xFF) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    } else if (a == 0) {
      out[0] = static_cast<uint8_t>(bg[0]);
      out[1] = static_cast<uint8_t>(bg[1]);
      out[2] = static_cast<uint8_t>(bg[2]);
    } else {
      out[0] = Composite8(in[2], a, bg[0]);
      out[1] = Composite8(in[1], a, bg[1]);
      out[2] = Composite8(in[0], a, bg[2]);
    }
  }
}

void StoreRgbAlpha16(const RowStore& store, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint16_t* bg = store.background;
  for (uint32_t x = 0; x < width; ++x, in += 8, out += 3) {
    const uint16_t a = Sample16(in + 6);
    if (a == 0xFFFF) {
      out[0] = in[4];
      out[1] = in[2];
      out[2] = in[0];
    } else if (a == 0) {
      out[0] = High(bg[0]);
      out[1] = High(bg[1]);
      out[2] = High(bg[2]);
    } else {
      out[0] = High(Composite16(Sample16(in + 4), a, bg[0]));
      out[1] = High(Composite16(Sample16(in + 2), a, bg[1]));
      out[2] = High(Composite16(Sample16(in), a, bg[2]));
    }
  }
}

}  // namespace

RowStore RowStoreFor(const RowLayout& layout) {
  RowStore store{};
  store.bit_depth = layout.bit_depth;
  store.pixel_bits = layout.pixel_bits;
  store.block_bits = layout.block_bits;
  const Compositing& compositing = layout.compositing;
  const bool keyed = compositing.on && compositing.has_key;
  const bool truecolour = layout.bgr;
  if (truecolour) {
    store.key[0] = compositing.key.red;
    store.key[1] = compositing.key.green;
    store.key[2] = compositing.key.blue;
    store.background[0] = compositing.background.blue;
    store.background[1] = compositing.background.green;
    store.background[2] = compositing.background.red;
  } else {
    store.key[0] = compositing.key.gray;
    store.background[0] = compositing.background.gray;
  }
  switch (layout.color_type) {
    case PNG_COLOR_TYPE_GRAY:
      if (layout.cut_16) {
        store.row = keyed ? StoreKeyedGrey16 : StoreGrey16;
      } else if (keyed) {
        store.row = StoreKeyedGrey;
      } else {
        store.row = layout.widen_two ? StoreWidenedTwoBits : StoreCopy;
      }
      break;
    case PNG_COLOR_TYPE_PALETTE:
      store.row = layout.widen_two ? StoreWidenedTwoBits : StoreCopy;
      break;
    case PNG_COLOR_TYPE_RGB:
      if (keyed) {
        store.row = layout.cut_16 ? StoreKeyedRgb16 : StoreKeyedRgb8;
      } else {
        store.row = layout.cut_16 ? StoreRgb16 : StoreRgb8;
#if KVT_STORE_SSSE3
        if (store.row == StoreRgb8 && HaveSsse3()) store.row = StoreRgb8Ssse3;
#endif
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      store.row = layout.cut_16 ? StoreGreyAlpha16 : StoreGreyAlpha8;
      break;
    default:  // PNG_COLOR_TYPE_RGB_ALPHA
      store.row = layout.cut_16 ? StoreRgbAlpha16 : StoreRgbAlpha8;
      break;
  }
  return store;
}

void WidenTwoBitPixels(const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint64_t bytes = (uint64_t{width} + 3) / 4;
  const uint8_t last = LastByteMask(uint64_t{width} * 2);
  for (uint64_t i = bytes; i-- > 0;) {
    const unsigned b = i + 1 == bytes ? in[i] & last : in[i];
    out[2 * i] = static_cast<uint8_t>((b & 0xC0) >> 2 | (b & 0x30) >> 4);
    out[2 * i + 1] = static_cast<uint8_t>((b & 0x0C) << 2 | (b & 0x03));
  }
}

}  // namespace kvt
