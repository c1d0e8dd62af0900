// The PNG row filters undone: plain C for every pixel size, SSE2 for 3, 4, 6 and 8 bytes a
// pixel.
#include "unfilter.h"

#include <cstring>

#include "cpu_features.h"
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

// Two rows of one filter, the second unfiltered against the first: one after the other.
template <void (*kUndo)(uint8_t*, const uint8_t*, size_t)>
void UndoPair(uint8_t* first, uint8_t* second, const uint8_t* previous, size_t length) {
  kUndo(first, previous, length);
  kUndo(second, first, length);
}

// One byte a pixel: the two rows in step, the second a byte behind, each chain carried in
// registers.  `predict(a, b, c)` is the filter's predictor.
template <typename Predict>
inline void UndoPair1(uint8_t* first, uint8_t* second, const uint8_t* previous, size_t length,
                      Predict predict) {
  if (length == 0) return;
  int a1 = (first[0] + predict(0, previous[0], 0)) & 0xFF;
  first[0] = static_cast<uint8_t>(a1);
  int c1 = previous[0];
  int a2 = 0;
  int c2 = 0;
  for (size_t i = 1; i < length; ++i) {
    const int made = a1;  // first[i - 1]
    const int b1 = previous[i];
    a1 = (first[i] + predict(a1, b1, c1)) & 0xFF;
    c1 = b1;
    a2 = (second[i - 1] + predict(a2, made, c2)) & 0xFF;
    c2 = made;
    first[i] = static_cast<uint8_t>(a1);
    second[i - 1] = static_cast<uint8_t>(a2);
  }
  second[length - 1] = static_cast<uint8_t>((second[length - 1] + predict(a2, a1, c2)) & 0xFF);
}

void UndoAveragePair1(uint8_t* first, uint8_t* second, const uint8_t* previous, size_t length) {
  UndoPair1(first, second, previous, length, [](int a, int b, int) { return FloorAverage(a, b); });
}

void UndoPaethPair1(uint8_t* first, uint8_t* second, const uint8_t* previous, size_t length) {
  UndoPair1(first, second, previous, length, Paeth);
}

template <unsigned Bpp>
constexpr Unfilter kPlain = {
    {UndoNone, UndoSub<Bpp>, UndoUp, UndoAverage<Bpp>, UndoPaeth<Bpp>},
    {nullptr, nullptr, nullptr, UndoPair<UndoAverage<Bpp>>, UndoPair<UndoPaeth<Bpp>>}};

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

// One pixel of Bpp (2, 3, 4, 6 or 8) bytes in the low bytes of a register, and back.  Put
// together in a general register: a copy through memory in pieces would stall the wide
// load that follows it on every pixel.
template <unsigned Bpp>
inline __m128i LoadPixel(const uint8_t* p) {
  if constexpr (Bpp <= 4) {
    uint32_t v;
    if constexpr (Bpp == 4) {
      std::memcpy(&v, p, 4);
    } else if constexpr (Bpp == 3) {
      v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    } else {
      v = uint32_t{p[0]} | uint32_t{p[1]} << 8;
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
  if constexpr (Bpp <= 4) {
    const auto v = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
    if constexpr (Bpp == 4) {
      std::memcpy(p, &v, 4);
    } else {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      if constexpr (Bpp == 3) p[2] = static_cast<uint8_t>(v >> 16);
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

// Sub, Average and Paeth pixel by pixel: each pixel needs the one just unfiltered to its
// left, so the gain is in doing a pixel's bytes at once, and in keeping that chain from
// one pixel to the next short.  A pixel of 2 or 3 bytes is loaded and stored as 4 bytes,
// one of 6 as 8: the bytes past the pixel are the next pixel's, loaded before the store
// and overwritten with its result in the next step.  The last pixels, whose wide access
// would pass the row's end, take exact loads and stores.
template <unsigned Bpp>
constexpr unsigned kWide = Bpp <= 4 ? 4 : 8;

template <unsigned Bpp>
inline __m128i LoadWide(const uint8_t* p) {
  if constexpr (kWide<Bpp> == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  } else {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
}

template <unsigned Bpp>
inline void StoreWide(uint8_t* p, __m128i pixel) {
  if constexpr (kWide<Bpp> == 4) {
    const auto v = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
    std::memcpy(p, &v, 4);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), pixel);
  }
}

// A row's pixels in turn: `raw` holds the current pixel's bytes as the file has them,
// loaded before the wide store of the pixel before it.
template <unsigned Bpp>
struct Cursor {
  uint8_t* row;
  size_t length;
  size_t at;
  __m128i raw;
};

template <unsigned Bpp>
inline bool FitsWide(size_t at, size_t length) {
  return at + kWide<Bpp> <= length;
}

template <unsigned Bpp>
inline __m128i LoadAt(const uint8_t* row, size_t at, size_t length) {
  return FitsWide<Bpp>(at, length) ? LoadWide<Bpp>(row + at) : LoadPixel<Bpp>(row + at);
}

// A row of at least one pixel.
template <unsigned Bpp>
inline Cursor<Bpp> Begin(uint8_t* row, size_t length) {
  return Cursor<Bpp>{row, length, 0, LoadAt<Bpp>(row, 0, length)};
}

// Stores the current pixel and moves to the next.
template <unsigned Bpp>
inline void Put(Cursor<Bpp>* cursor, __m128i pixel) {
  const size_t at = cursor->at;
  const size_t next = at + Bpp;
  if (next + Bpp <= cursor->length) cursor->raw = LoadAt<Bpp>(cursor->row, next, cursor->length);
  if (FitsWide<Bpp>(at, cursor->length)) {
    StoreWide<Bpp>(cursor->row + at, pixel);
  } else {
    StorePixel<Bpp>(cursor->row + at, pixel);
  }
  cursor->at = next;
}

// Runs `step` over the row's pixels: step(raw, b) gives the pixel from its raw bytes and
// those above it, and keeps whatever it carries to the next pixel.
template <unsigned Bpp, typename Step>
inline void EachPixel(uint8_t* row, const uint8_t* previous, size_t length, Step step) {
  if (length < Bpp) return;
  Cursor<Bpp> cursor = Begin<Bpp>(row, length);
  for (size_t i = 0; i + Bpp <= length; i += Bpp) {
    Put(&cursor, step(cursor.raw, LoadAt<Bpp>(previous, i, length)));
  }
}

template <unsigned Bpp>
void UndoSubSse2(uint8_t* row, const uint8_t* previous, size_t length) {
  __m128i a = _mm_setzero_si128();
  EachPixel<Bpp>(row, previous, length, [&a](__m128i raw, __m128i) {
    a = _mm_add_epi8(raw, a);
    return a;
  });
}

template <unsigned Bpp>
void UndoAverageSse2(uint8_t* row, const uint8_t* previous, size_t length) {
  __m128i a = _mm_setzero_si128();
  EachPixel<Bpp>(row, previous, length, [&a](__m128i raw, __m128i b) {
    a = _mm_add_epi8(raw, FloorAverages(a, b));
    return a;
  });
}

// One Paeth pixel in 16-bit lanes throughout, so that the pixel just made is the next
// one's a without a pack and an unpack between them; what depends on b and c alone is
// made off the chain from a to a.  With t = a - c and s = t + (b - c): pa = |b - c|,
// pb = |t|, pc = |s|, each |x| the larger of x and -x, -t and -s made beside t and s.
inline __m128i PaethPixel(__m128i raw, __m128i a, __m128i b, __m128i c) {
  const __m128i b_c = _mm_sub_epi16(b, c);
  const __m128i pa = _mm_max_epi16(b_c, _mm_sub_epi16(c, b));
  const __m128i with_b = _mm_add_epi16(raw, b);
  const __m128i b_xor_c = _mm_xor_si128(with_b, _mm_add_epi16(raw, c));
  // The chain.
  const __m128i t = _mm_sub_epi16(a, c);
  const __m128i minus_t = _mm_sub_epi16(c, a);
  const __m128i pb = _mm_max_epi16(t, minus_t);
  const __m128i pc = _mm_max_epi16(_mm_add_epi16(t, b_c), _mm_sub_epi16(minus_t, b_c));
  const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  const __m128i not_a = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
  const __m128i with_b_or_c = _mm_xor_si128(with_b, _mm_and_si128(b_xor_c, not_b));
  const __m128i with_a = _mm_add_epi16(raw, a);
  const __m128i x =
      _mm_or_si128(_mm_andnot_si128(not_a, with_a), _mm_and_si128(not_a, with_b_or_c));
  return _mm_and_si128(x, _mm_set1_epi16(0xFF));
}

// Average and Paeth as the pair below takes them: a pixel's lanes (bytes for Average,
// 16-bit lanes for Paeth), the pixel made from its raw bytes and a, b and c in those
// lanes, and back to bytes.
struct AverageLanes {
  static __m128i Widen(__m128i bytes) { return bytes; }
  static __m128i Pixel(__m128i raw, __m128i a, __m128i b, __m128i) {
    return _mm_add_epi8(raw, FloorAverages(a, b));
  }
  static __m128i Narrow(__m128i lanes) { return lanes; }
};

struct PaethLanes {
  static __m128i Widen(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }
  static __m128i Pixel(__m128i raw, __m128i a, __m128i b, __m128i c) {
    return PaethPixel(raw, a, b, c);
  }
  static __m128i Narrow(__m128i lanes) { return _mm_packus_epi16(lanes, _mm_setzero_si128()); }
};

template <unsigned Bpp>
void UndoPaethSse2(uint8_t* row, const uint8_t* previous, size_t length) {
  __m128i a = _mm_setzero_si128();
  __m128i c = a;
  EachPixel<Bpp>(row, previous, length, [&](__m128i raw, __m128i b_bytes) {
    const __m128i b = PaethLanes::Widen(b_bytes);
    a = PaethLanes::Pixel(PaethLanes::Widen(raw), a, b, c);
    c = b;
    return PaethLanes::Narrow(a);
  });
}

// Two rows of one filter in step, the second a pixel behind the first: its pixel j takes
// the first row's pixels j and j - 1, just made and still in registers, as b and c.  The
// two chains are independent, so each runs in the other's wait.
template <unsigned Bpp, typename Lanes>
void UndoPairSse2(uint8_t* first, uint8_t* second, const uint8_t* previous, size_t length) {
  if (length < Bpp) return;
  Cursor<Bpp> one = Begin<Bpp>(first, length);
  Cursor<Bpp> two = Begin<Bpp>(second, length);
  const __m128i zero = _mm_setzero_si128();
  __m128i b1 = Lanes::Widen(LoadAt<Bpp>(previous, 0, length));
  __m128i a1 = Lanes::Pixel(Lanes::Widen(one.raw), zero, b1, zero);
  __m128i c1 = b1, a2 = zero, c2 = zero;
  Put(&one, Lanes::Narrow(a1));
  for (size_t i = Bpp; i + Bpp <= length; i += Bpp) {
    const __m128i made = a1;  // the first row's pixel before i
    b1 = Lanes::Widen(LoadAt<Bpp>(previous, i, length));
    a1 = Lanes::Pixel(Lanes::Widen(one.raw), a1, b1, c1);
    c1 = b1;
    a2 = Lanes::Pixel(Lanes::Widen(two.raw), a2, made, c2);
    c2 = made;
    Put(&one, Lanes::Narrow(a1));
    Put(&two, Lanes::Narrow(a2));
  }
  a2 = Lanes::Pixel(Lanes::Widen(two.raw), a2, a1, c2);
  Put(&two, Lanes::Narrow(a2));
}

#if !defined(__SSE2__)
#pragma GCC pop_options
#endif

#endif

}  // namespace

Unfilter PlainUnfilterFor(unsigned bpp) {
  return PlainFor(bpp);
}

#if KVT_FILTER_SSE2
template <unsigned Bpp>
void UseSse2(Unfilter* unfilter, bool average) {
  if (average) {
    unfilter->undo[kFilterAverage] = UndoAverageSse2<Bpp>;
    unfilter->pair[kFilterAverage] = UndoPairSse2<Bpp, AverageLanes>;
  }
  unfilter->undo[kFilterPaeth] = UndoPaethSse2<Bpp>;
  unfilter->pair[kFilterPaeth] = UndoPairSse2<Bpp, PaethLanes>;
}
#endif

Unfilter UnfilterFor(unsigned bpp) {
  Unfilter unfilter = PlainFor(bpp);
  if (bpp == 1) {
    unfilter.pair[kFilterAverage] = UndoAveragePair1;
    unfilter.pair[kFilterPaeth] = UndoPaethPair1;
  }
#if KVT_FILTER_SSE2
  // Rows of 2 to 8 bytes a pixel hold whole pixels: their samples are of 8 or 16 bits.  At
  // 2 and 3 bytes the plain code undoes a single row of Average faster; at 6 bytes the
  // plain code's Sub is slow.
  if (HaveSse2()) {
    switch (bpp) {
      case 2:
        UseSse2<2>(&unfilter, false);
        unfilter.pair[kFilterAverage] = UndoPairSse2<2, AverageLanes>;
        break;
      case 3:
        UseSse2<3>(&unfilter, false);
        unfilter.pair[kFilterAverage] = UndoPairSse2<3, AverageLanes>;
        break;
      case 4:
        UseSse2<4>(&unfilter, true);
        break;
      case 6:
        UseSse2<6>(&unfilter, true);
        unfilter.undo[kFilterSub] = UndoSubSse2<6>;
        break;
      case 8:
        UseSse2<8>(&unfilter, true);
        break;
      default:
        break;
    }
  }
#endif
  return unfilter;
}

}  // namespace kvt
