// The PNG row filters undone: plain C for every pixel size, SSE2 for 3, 4, 6 and 8 bytes a
// pixel.
#include "unfilter.h"

#include <cstring>

#include "filter_math.h"

namespace kvt {
namespace {

void UndoNone(uint8_t*, const uint8_t*, size_t) {}

void UndoUp(uint8_t* row, const uint8_t* previous, size_t length) {
  for (size_t i = 0; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
}

// One byte a pixel: the byte to the left is carried in a register.  Read back from the
// row, each byte would wait for the store of the one before it.
template <unsigned Bpp>
void UndoSub(uint8_t* row, const uint8_t*, size_t length) {
  if constexpr (Bpp == 1) {
    if (length == 0) return;
    int left = row[0];
    for (size_t i = 1; i < length; ++i) {
      left = (row[i] + left) & 0xFF;
      row[i] = static_cast<uint8_t>(left);
    }
  } else {
    for (size_t i = Bpp; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - Bpp]);
  }
}

template <unsigned Bpp>
void UndoAverage(uint8_t* row, const uint8_t* previous, size_t length) {
  if constexpr (Bpp == 1) {
    if (length == 0) return;
    int left = (row[0] + FloorAverage(0, previous[0])) & 0xFF;
    row[0] = static_cast<uint8_t>(left);
    for (size_t i = 1; i < length; ++i) {
      left = (row[i] + FloorAverage(left, previous[i])) & 0xFF;
      row[i] = static_cast<uint8_t>(left);
    }
  } else {
    const size_t first = Bpp < length ? Bpp : length;
    for (size_t i = 0; i < first; ++i) {
      row[i] = static_cast<uint8_t>(row[i] + FloorAverage(0, previous[i]));
    }
    for (size_t i = Bpp; i < length; ++i) {
      row[i] = static_cast<uint8_t>(row[i] + FloorAverage(row[i - Bpp], previous[i]));
    }
  }
}

template <unsigned Bpp>
void UndoPaeth(uint8_t* row, const uint8_t* previous, size_t length) {
  if constexpr (Bpp == 1) {
    if (length == 0) return;
    int left = (row[0] + previous[0]) & 0xFF;
    row[0] = static_cast<uint8_t>(left);
    for (size_t i = 1; i < length; ++i) {
      left = (row[i] + Paeth(left, previous[i], previous[i - 1])) & 0xFF;
      row[i] = static_cast<uint8_t>(left);
    }
  } else {
    const size_t first = Bpp < length ? Bpp : length;
    // Left of the row a and c are 0, so the predictor is b.
    for (size_t i = 0; i < first; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
    for (size_t i = Bpp; i < length; ++i) {
      row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - Bpp], previous[i], previous[i - Bpp]));
    }
  }
}

template <unsigned Bpp>
constexpr Unfilter kPlain = {{UndoNone, UndoSub<Bpp>, UndoUp, UndoAverage<Bpp>, UndoPaeth<Bpp>}};

Unfilter PlainFor(unsigned bpp) {
  switch (bpp) {
    case 1:
      return kPlain<1>;
    case 2:
      return kPlain<2>;
    case 3:
      return kPlain<3>;
    case 4:
      return kPlain<4>;
    case 5:
      return kPlain<5>;
    case 6:
      return kPlain<6>;
    case 7:
      return kPlain<7>;
    default:
      return kPlain<8>;
  }
}

#if KVT_FILTER_SSE2
#if !defined(__SSE2__)
#pragma GCC push_options
#pragma GCC target("sse2")
#endif

// One pixel of Bpp (3, 4, 6 or 8) bytes in the low bytes of a register, and back.  Put
// together in a general register: a copy through memory in pieces would stall the wide
// load that follows it on every pixel.
template <unsigned Bpp>
inline __m128i LoadPixel(const uint8_t* p) {
  if constexpr (Bpp == 3 || Bpp == 4) {
    uint32_t v;
    if constexpr (Bpp == 4) {
      std::memcpy(&v, p, 4);
    } else {
      v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    return _mm_cvtsi32_si128(static_cast<int>(v));
  } else {
    uint64_t v;
    if constexpr (Bpp == 8) {
      std::memcpy(&v, p, 8);
    } else {
      uint32_t low;
      uint16_t high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + 4, 2);
      v = uint64_t{low} | uint64_t{high} << 32;
    }
    return _mm_set_epi64x(0, static_cast<long long>(v));
  }
}

template <unsigned Bpp>
inline void StorePixel(uint8_t* p, __m128i pixel) {
  if constexpr (Bpp == 3 || Bpp == 4) {
    const auto v = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
    if constexpr (Bpp == 4) {
      std::memcpy(p, &v, 4);
    } else {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
    }
  } else {
    const auto low = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
    const auto high = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(pixel, 4)));
    std::memcpy(p, &low, 4);
    if constexpr (Bpp == 8) {
      std::memcpy(p + 4, &high, 4);
    } else {
      const auto two = static_cast<uint16_t>(high);
      std::memcpy(p + 4, &two, 2);
    }
  }
}

// Average and Paeth pixel by pixel: each pixel needs the one just unfiltered to its left,
// so the gain is in doing a pixel's three or four bytes at once.
template <unsigned Bpp>
void UndoAverageSse2(uint8_t* row, const uint8_t* previous, size_t length) {
  __m128i a = _mm_setzero_si128();
  for (size_t i = 0; i + Bpp <= length; i += Bpp) {
    a = _mm_add_epi8(LoadPixel<Bpp>(row + i), FloorAverages(a, LoadPixel<Bpp>(previous + i)));
    StorePixel<Bpp>(row + i, a);
  }
}

template <unsigned Bpp>
void UndoPaethSse2(uint8_t* row, const uint8_t* previous, size_t length) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;  // 16-bit lanes from here on
  __m128i c = zero;
  for (size_t i = 0; i + Bpp <= length; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<Bpp>(previous + i), zero);
    const __m128i predictor = Paeth16(a, b, c);
    const __m128i x = _mm_add_epi8(LoadPixel<Bpp>(row + i), _mm_packus_epi16(predictor, zero));
    StorePixel<Bpp>(row + i, x);
    a = _mm_unpacklo_epi8(x, zero);
    c = b;
  }
}

#if !defined(__SSE2__)
#pragma GCC pop_options
#endif

bool HaveSse2() {
#if defined(__SSE2__)
  return true;
#else
  // The first call asks the processor; libgcc keeps the answer.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2") != 0;
#endif
}

#endif

}  // namespace

Unfilter PlainUnfilterFor(unsigned bpp) {
  return PlainFor(bpp);
}

Unfilter UnfilterFor(unsigned bpp) {
  Unfilter unfilter = PlainFor(bpp);
#if KVT_FILTER_SSE2
  // Rows of 3 to 8 bytes a pixel hold whole pixels: their samples are of 8 or 16 bits.
  if (HaveSse2()) {
    switch (bpp) {
      case 3:
        unfilter.undo[kFilterAverage] = UndoAverageSse2<3>;
        unfilter.undo[kFilterPaeth] = UndoPaethSse2<3>;
        break;
      case 4:
        unfilter.undo[kFilterAverage] = UndoAverageSse2<4>;
        unfilter.undo[kFilterPaeth] = UndoPaethSse2<4>;
        break;
      case 6:
        unfilter.undo[kFilterAverage] = UndoAverageSse2<6>;
        unfilter.undo[kFilterPaeth] = UndoPaethSse2<6>;
        break;
      case 8:
        unfilter.undo[kFilterAverage] = UndoAverageSse2<8>;
        unfilter.undo[kFilterPaeth] = UndoPaethSse2<8>;
        break;
      default:
        break;
    }
  }
#endif
  return unfilter;
}

}  // namespace kvt
