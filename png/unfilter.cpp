// The PNG row filters undone: plain C for every pixel size, SSE2 for 3, 4, 6 and 8 bytes a
// pixel.
#include "unfilter.h"

#include <cstring>

#include "filter_math.h"

namespace kvt {
namespace {

// One byte a pixel: the byte to the left is carried in a register.  Read back from the
// row, each byte would wait for the store of the one before it.
void UndoSub1(uint8_t* row, size_t length) {
  int left = row[0];
  for (size_t i = 1; i < length; ++i) {
    left = (row[i] + left) & 0xFF;
    row[i] = static_cast<uint8_t>(left);
  }
}

void UndoAverage1(uint8_t* row, const uint8_t* previous, size_t length) {
  int left = (row[0] + FloorAverage(0, previous[0])) & 0xFF;
  row[0] = static_cast<uint8_t>(left);
  for (size_t i = 1; i < length; ++i) {
    left = (row[i] + FloorAverage(left, previous[i])) & 0xFF;
    row[i] = static_cast<uint8_t>(left);
  }
}

void UndoPaeth1(uint8_t* row, const uint8_t* previous, size_t length) {
  int left = (row[0] + previous[0]) & 0xFF;
  row[0] = static_cast<uint8_t>(left);
  for (size_t i = 1; i < length; ++i) {
    left = (row[i] + Paeth(left, previous[i], previous[i - 1])) & 0xFF;
    row[i] = static_cast<uint8_t>(left);
  }
}

void UndoSub(uint8_t* row, size_t length, unsigned bpp) {
  if (bpp == 1 && length > 0) return UndoSub1(row, length);
  for (size_t i = bpp; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
}

void UndoUp(uint8_t* row, const uint8_t* previous, size_t length) {
  for (size_t i = 0; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
}

void UndoAverage(uint8_t* row, const uint8_t* previous, size_t length, unsigned bpp) {
  if (bpp == 1 && length > 0) return UndoAverage1(row, previous, length);
  const size_t first = bpp < length ? bpp : length;
  for (size_t i = 0; i < first; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + FloorAverage(0, previous[i]));
  }
  for (size_t i = bpp; i < length; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + FloorAverage(row[i - bpp], previous[i]));
  }
}

void UndoPaeth(uint8_t* row, const uint8_t* previous, size_t length, unsigned bpp) {
  if (bpp == 1 && length > 0) return UndoPaeth1(row, previous, length);
  const size_t first = bpp < length ? bpp : length;
  // Left of the row a and c are 0, so the predictor is b.
  for (size_t i = 0; i < first; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
  for (size_t i = bpp; i < length; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - bpp], previous[i], previous[i - bpp]));
  }
}

bool UndoPlain(uint8_t type, uint8_t* row, const uint8_t* previous, size_t length, unsigned bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      UndoSub(row, length, bpp);
      return true;
    case 2:
      UndoUp(row, previous, length);
      return true;
    case 3:
      UndoAverage(row, previous, length, bpp);
      return true;
    case 4:
      UndoPaeth(row, previous, length, bpp);
      return true;
    default:
      return false;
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

bool UnfilterRowPlain(uint8_t type, uint8_t* row, const uint8_t* previous, size_t length,
                      unsigned bpp) {
  return UndoPlain(type, row, previous, length, bpp);
}

bool UnfilterRow(uint8_t type, uint8_t* row, const uint8_t* previous, size_t length, unsigned bpp) {
#if KVT_FILTER_SSE2
  // Whole pixels only: a row of 3 to 8 bytes a pixel holds a whole number of them.
  if ((bpp == 3 || bpp == 4 || bpp == 6 || bpp == 8) && length % bpp == 0 && HaveSse2()) {
    if (type == 3) {
      if (bpp == 3) UndoAverageSse2<3>(row, previous, length);
      if (bpp == 4) UndoAverageSse2<4>(row, previous, length);
      if (bpp == 6) UndoAverageSse2<6>(row, previous, length);
      if (bpp == 8) UndoAverageSse2<8>(row, previous, length);
      return true;
    }
    if (type == 4) {
      if (bpp == 3) UndoPaethSse2<3>(row, previous, length);
      if (bpp == 4) UndoPaethSse2<4>(row, previous, length);
      if (bpp == 6) UndoPaethSse2<6>(row, previous, length);
      if (bpp == 8) UndoPaethSse2<8>(row, previous, length);
      return true;
    }
  }
#endif
  return UndoPlain(type, row, previous, length, bpp);
}

}  // namespace kvt
