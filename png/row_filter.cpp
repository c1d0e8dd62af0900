#include "row_filter.h"

#include <cstring>

namespace kvt {
namespace {

constexpr size_t kPixelBytes = 3;  // of a truecolour pixel; the distance of Sub's left byte
constexpr uint8_t kAllTypes = 0x1F;

constexpr uint8_t Bit(FilterType type) {
  return static_cast<uint8_t>(1u << type);
}

// libpng's weight of a filtered byte: its distance from zero, counting 128 and up as
// negative.
inline uint32_t Cost(uint8_t filtered) {
  return filtered < 128 ? filtered : 256u - filtered;
}

struct Sums {
  uint64_t of[5];
};

// Per-byte sums fit 32 bits for this many bytes (128 at most each); longer stretches are
// summed in pieces of it.
constexpr size_t kPieceBytes = size_t{1} << 24;

// The sums of every type over row bytes [begin, end), with `previous` all zeros when null.
// The bytes of the first pixel (below `bpp`) have no left neighbour: a = c = 0 there.
template <bool kHasPrevious>
void AddSums(const uint8_t* row, const uint8_t* previous, size_t begin, size_t end, size_t bpp,
             Sums* sums) {
  for (; begin < end; begin += kPieceBytes) {
    const size_t stop = end - begin > kPieceBytes ? begin + kPieceBytes : end;
    uint32_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
    size_t i = begin;
    for (; i < stop && i < bpp; ++i) {
      const int x = row[i];
      const int b = kHasPrevious ? previous[i] : 0;
      none += Cost(static_cast<uint8_t>(x));
      sub += Cost(static_cast<uint8_t>(x));
      up += Cost(static_cast<uint8_t>(x - b));
      average += Cost(static_cast<uint8_t>(x - FloorAverage(0, b)));
      paeth += Cost(static_cast<uint8_t>(x - b));  // Paeth(0, b, 0) is b
    }
    for (; i < stop; ++i) {
      const int x = row[i];
      const int a = row[i - bpp];
      const int b = kHasPrevious ? previous[i] : 0;
      const int c = kHasPrevious ? previous[i - bpp] : 0;
      none += Cost(static_cast<uint8_t>(x));
      sub += Cost(static_cast<uint8_t>(x - a));
      up += Cost(static_cast<uint8_t>(x - b));
      average += Cost(static_cast<uint8_t>(x - FloorAverage(a, b)));
      paeth += Cost(static_cast<uint8_t>(x - Paeth(a, b, c)));
    }
    sums->of[kFilterNone] += none;
    sums->of[kFilterSub] += sub;
    sums->of[kFilterUp] += up;
    sums->of[kFilterAverage] += average;
    sums->of[kFilterPaeth] += paeth;
  }
}

#if defined(__SSE2__)

// libpng's weight of 16 filtered bytes at once: v and 256 - v are both v's distance from
// zero modulo 256, and the smaller is the weight.
inline __m128i Costs(__m128i filtered) {
  return _mm_min_epu8(filtered, _mm_sub_epi8(_mm_setzero_si128(), filtered));
}

// Adds the 16 weights of `filtered` to the two 64-bit lanes of `sum`.
inline __m128i AddCosts(__m128i sum, __m128i filtered) {
  return _mm_add_epi64(sum, _mm_sad_epu8(Costs(filtered), _mm_setzero_si128()));
}

// The Paeth predictors of 16 bytes, each from the bytes beside, above and above-left.
inline __m128i PaethPredictors(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low =
      Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i high =
      Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(low, high);
}

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Both 64-bit lanes added; through memory, since 32-bit x86 has no move of 64 bits from
// a vector register to a general one.
inline uint64_t Total(__m128i sum) {
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
  return lanes[0] + lanes[1];
}

// The sums over row bytes [begin, begin + 16 n), begin at least `bpp`, 16 bytes at a time;
// returns where it stopped (the bytes before `end` left are fewer than 16).  Exact sums in
// 64-bit lanes, so the choice is the plain code's, ties included.
template <bool kHasPrevious>
size_t AddSumsSse2(const uint8_t* row, const uint8_t* previous, size_t begin, size_t end,
                   size_t bpp, Sums* sums) {
  const __m128i zero = _mm_setzero_si128();
  __m128i none = zero, sub = zero, up = zero, average = zero, paeth = zero;
  size_t i = begin;
  for (; end - i >= 16; i += 16) {
    const __m128i x = Load(row + i);
    const __m128i a = Load(row + i - bpp);
    none = AddCosts(none, x);
    sub = AddCosts(sub, _mm_sub_epi8(x, a));
    if (kHasPrevious) {
      const __m128i b = Load(previous + i);
      const __m128i c = Load(previous + i - bpp);
      up = AddCosts(up, _mm_sub_epi8(x, b));
      average = AddCosts(average, _mm_sub_epi8(x, FloorAverages(a, b)));
      paeth = AddCosts(paeth, _mm_sub_epi8(x, PaethPredictors(a, b, c)));
    } else {
      // Above the first row b = c = 0: Up is None, Average takes a / 2, Paeth takes a.
      average = AddCosts(average, _mm_sub_epi8(x, FloorAverages(a, zero)));
    }
  }
  sums->of[kFilterNone] += Total(none);
  sums->of[kFilterSub] += Total(sub);
  sums->of[kFilterUp] += kHasPrevious ? Total(up) : Total(none);
  sums->of[kFilterAverage] += Total(average);
  sums->of[kFilterPaeth] += kHasPrevious ? Total(paeth) : Total(sub);
  return i;
}

#endif

// The sums of every type over a row of `bytes`.
template <bool kHasPrevious>
Sums SumTypes(const uint8_t* row, const uint8_t* previous, size_t bytes, size_t bpp, bool vector) {
  Sums sums{};
  size_t done = 0;
#if defined(__SSE2__)
  if (vector && bytes > bpp) {
    AddSums<kHasPrevious>(row, previous, 0, bpp, bpp, &sums);
    done = AddSumsSse2<kHasPrevious>(row, previous, bpp, bytes, bpp, &sums);
  }
#else
  (void)vector;
#endif
  AddSums<kHasPrevious>(row, previous, done, bytes, bpp, &sums);
  return sums;
}

// libpng's rule: a type wins only with a strictly smaller sum than every allowed type
// before it in the order None, Sub, Up, Average, Paeth.
FilterType Smallest(const Sums& sums, uint8_t allowed) {
  FilterType best = kFilterNone;
  bool have = (allowed & Bit(kFilterNone)) != 0;
  for (uint8_t type = kFilterNone; type <= kFilterPaeth; ++type) {
    if (!(allowed & (1u << type))) continue;
    if (!have || sums.of[type] < sums.of[best]) best = static_cast<FilterType>(type);
    have = true;
  }
  return best;
}

FilterType Choose(const uint8_t* row, const uint8_t* previous, size_t bytes, unsigned bpp,
                  uint8_t allowed, bool vector) {
  if (allowed == Bit(kFilterNone) || allowed == 0) return kFilterNone;
  const size_t pixel = bpp < 1 ? 1 : bpp;
  const Sums sums = previous ? SumTypes<true>(row, previous, bytes, pixel, vector)
                             : SumTypes<false>(row, previous, bytes, pixel, vector);
  return Smallest(sums, allowed);
}

// The filtered value of byte i of `row` under `type`.
template <FilterType kType, bool kHasPrevious>
inline uint8_t Filtered(const uint8_t* row, const uint8_t* previous, size_t i) {
  const int x = row[i];
  const int a = i >= kPixelBytes ? row[i - kPixelBytes] : 0;
  const int b = kHasPrevious ? previous[i] : 0;
  const int c = kHasPrevious && i >= kPixelBytes ? previous[i - kPixelBytes] : 0;
  switch (kType) {
    case kFilterNone:
      return static_cast<uint8_t>(x);
    case kFilterSub:
      return static_cast<uint8_t>(x - a);
    case kFilterUp:
      return static_cast<uint8_t>(x - b);
    case kFilterAverage:
      return static_cast<uint8_t>(x - FloorAverage(a, b));
    case kFilterPaeth:
      return static_cast<uint8_t>(x - Paeth(a, b, c));
  }
  return 0;
}

// A blue-green-red row filtered into red-green-blue order.
template <FilterType kType, bool kHasPrevious>
void FilterPixels(const uint8_t* row, const uint8_t* previous, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i + kPixelBytes <= bytes; i += kPixelBytes) {
    out[i] = Filtered<kType, kHasPrevious>(row, previous, i + 2);
    out[i + 1] = Filtered<kType, kHasPrevious>(row, previous, i + 1);
    out[i + 2] = Filtered<kType, kHasPrevious>(row, previous, i);
  }
}

#if defined(__SSE2__)

// The filtered values of row bytes i .. i + 15 (i at least kPixelBytes) under `type`.
template <FilterType kType, bool kHasPrevious>
inline __m128i FilteredSse2(const uint8_t* row, const uint8_t* previous, size_t i) {
  const __m128i x = Load(row + i);
  const __m128i a = Load(row + i - kPixelBytes);
  const __m128i b = kHasPrevious ? Load(previous + i) : _mm_setzero_si128();
  const __m128i c = kHasPrevious ? Load(previous + i - kPixelBytes) : _mm_setzero_si128();
  switch (kType) {
    case kFilterNone:
      return x;
    case kFilterSub:
      return _mm_sub_epi8(x, a);
    case kFilterUp:
      return _mm_sub_epi8(x, b);
    case kFilterAverage:
      return _mm_sub_epi8(x, FloorAverages(a, b));
    case kFilterPaeth:
      return _mm_sub_epi8(x, PaethPredictors(a, b, c));
  }
  return x;
}

// As FilterPixels, 16 bytes at a time in the row's own order, then each pixel's blue and
// red exchanged: SSE2 has no byte shuffle for pixels of three bytes.
template <FilterType kType, bool kHasPrevious>
void FilterPixelsSse2(const uint8_t* row, const uint8_t* previous, size_t bytes, uint8_t* out) {
  size_t i = 0;
  for (; i < kPixelBytes && i < bytes; ++i)
    out[i] = Filtered<kType, kHasPrevious>(row, previous, i);
  for (; bytes - i >= 16; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     FilteredSse2<kType, kHasPrevious>(row, previous, i));
  }
  for (; i < bytes; ++i) out[i] = Filtered<kType, kHasPrevious>(row, previous, i);
  for (size_t pixel = 0; pixel + kPixelBytes <= bytes; pixel += kPixelBytes) {
    const uint8_t blue = out[pixel];
    out[pixel] = out[pixel + 2];
    out[pixel + 2] = blue;
  }
}

#endif

template <FilterType kType, bool kHasPrevious>
void FilterPixelsBy(const uint8_t* row, const uint8_t* previous, size_t bytes, bool vector,
                    uint8_t* out) {
#if defined(__SSE2__)
  if (vector) return FilterPixelsSse2<kType, kHasPrevious>(row, previous, bytes, out);
#else
  (void)vector;
#endif
  FilterPixels<kType, kHasPrevious>(row, previous, bytes, out);
}

template <bool kHasPrevious>
void FilterTruecolour(FilterType type, const uint8_t* row, const uint8_t* previous, size_t bytes,
                      bool vector, uint8_t* out) {
  switch (type) {
    case kFilterNone:
      return FilterPixelsBy<kFilterNone, kHasPrevious>(row, previous, bytes, vector, out);
    case kFilterSub:
      return FilterPixelsBy<kFilterSub, kHasPrevious>(row, previous, bytes, vector, out);
    case kFilterUp:
      return FilterPixelsBy<kFilterUp, kHasPrevious>(row, previous, bytes, vector, out);
    case kFilterAverage:
      return FilterPixelsBy<kFilterAverage, kHasPrevious>(row, previous, bytes, vector, out);
    case kFilterPaeth:
      return FilterPixelsBy<kFilterPaeth, kHasPrevious>(row, previous, bytes, vector, out);
  }
}

void Filter(const RowFilter& filter, const uint8_t* row, const uint8_t* previous, bool vector,
            uint8_t* out) {
  const FilterType type =
      Choose(row, previous, filter.row_bytes, kPixelBytes, filter.allowed, vector);
  out[0] = type;
  if (!filter.truecolour) {
    std::memcpy(out + 1, row, filter.row_bytes);
  } else if (previous) {
    FilterTruecolour<true>(type, row, previous, filter.row_bytes, vector, out + 1);
  } else {
    FilterTruecolour<false>(type, row, previous, filter.row_bytes, vector, out + 1);
  }
}

}  // namespace

RowFilter FilterFor(uint16_t bit_count, uint32_t width, uint32_t height) {
  RowFilter filter{};
  filter.row_bytes = static_cast<size_t>((uint64_t{bit_count} * width + 7) / 8);
  filter.truecolour = bit_count == 24;
  if (!filter.truecolour) {
    filter.allowed = Bit(kFilterNone);
    return filter;
  }
  // libpng drops the types that need a row above from one-row images, and those that need
  // a pixel to the left from one-pixel-wide images.
  unsigned allowed = kAllTypes;
  if (height == 1) allowed &= ~unsigned{Bit(kFilterUp) | Bit(kFilterAverage) | Bit(kFilterPaeth)};
  if (width == 1) allowed &= ~unsigned{Bit(kFilterSub) | Bit(kFilterAverage) | Bit(kFilterPaeth)};
  filter.allowed = static_cast<uint8_t>(allowed);
  return filter;
}

FilterType ChooseFilterType(const uint8_t* row, const uint8_t* previous, size_t bytes, unsigned bpp,
                            uint8_t allowed) {
  return Choose(row, previous, bytes, bpp, allowed, true);
}

FilterType ChooseFilterTypePlain(const uint8_t* row, const uint8_t* previous, size_t bytes,
                                 unsigned bpp, uint8_t allowed) {
  return Choose(row, previous, bytes, bpp, allowed, false);
}

FilterType ChooseFilter(const RowFilter& filter, const uint8_t* row, const uint8_t* previous) {
  return Choose(row, previous, filter.row_bytes, kPixelBytes, filter.allowed, true);
}

void FilterRow(const RowFilter& filter, const uint8_t* row, const uint8_t* previous, uint8_t* out) {
  Filter(filter, row, previous, true, out);
}

void FilterRowAlone(const RowFilter& filter, const uint8_t* row, uint8_t* out) {
  RowFilter alone = filter;
  alone.allowed = static_cast<uint8_t>(alone.allowed & (Bit(kFilterNone) | Bit(kFilterSub)));
  Filter(alone, row, nullptr, true, out);
}

void FilterRowPlain(const RowFilter& filter, const uint8_t* row, const uint8_t* previous,
                    uint8_t* out) {
  Filter(filter, row, previous, false, out);
}

}  // namespace kvt
