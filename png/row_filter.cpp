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

// PNG's Paeth predictor, in libpng's form (ties go to a, then b).
inline int Paeth(int a, int b, int c) {
  const int p = b - c;
  const int q = a - c;
  const int pa = p < 0 ? -p : p;
  const int pb = q < 0 ? -q : q;
  const int pc = p + q < 0 ? -(p + q) : p + q;
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

struct Sums {
  uint64_t of[5];
};

// Per-byte sums fit 32 bits for this many bytes (128 at most each); longer rows are summed
// in pieces of it.
constexpr size_t kPieceBytes = size_t{1} << 24;

// The sums of every type over row bytes [begin, end), with `previous` all zeros when null.
// Bytes of the first pixel have no left neighbour (a = c = 0); begin is then 0.
template <bool kHasPrevious>
void AddSums(const uint8_t* row, const uint8_t* previous, size_t begin, size_t end, Sums* sums) {
  uint32_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
  size_t i = begin;
  for (; i < end && i < kPixelBytes; ++i) {
    const int x = row[i];
    const int b = kHasPrevious ? previous[i] : 0;
    none += Cost(static_cast<uint8_t>(x));
    sub += Cost(static_cast<uint8_t>(x));
    up += Cost(static_cast<uint8_t>(x - b));
    average += Cost(static_cast<uint8_t>(x - (b >> 1)));
    paeth += Cost(static_cast<uint8_t>(x - b));  // Paeth(0, b, 0) is b
  }
  for (; i < end; ++i) {
    const int x = row[i];
    const int a = row[i - kPixelBytes];
    const int b = kHasPrevious ? previous[i] : 0;
    const int c = kHasPrevious ? previous[i - kPixelBytes] : 0;
    none += Cost(static_cast<uint8_t>(x));
    sub += Cost(static_cast<uint8_t>(x - a));
    up += Cost(static_cast<uint8_t>(x - b));
    average += Cost(static_cast<uint8_t>(x - ((a + b) >> 1)));
    paeth += Cost(static_cast<uint8_t>(x - Paeth(a, b, c)));
  }
  sums->of[kFilterNone] += none;
  sums->of[kFilterSub] += sub;
  sums->of[kFilterUp] += up;
  sums->of[kFilterAverage] += average;
  sums->of[kFilterPaeth] += paeth;
}

template <bool kHasPrevious>
Sums SumTypes(const uint8_t* row, const uint8_t* previous, size_t bytes) {
  Sums sums{};
  for (size_t begin = 0; begin < bytes; begin += kPieceBytes) {
    const size_t end = bytes - begin > kPieceBytes ? begin + kPieceBytes : bytes;
    AddSums<kHasPrevious>(row, previous, begin, end, &sums);
  }
  return sums;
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
      return static_cast<uint8_t>(x - ((a + b) >> 1));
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

template <bool kHasPrevious>
void FilterTruecolour(FilterType type, const uint8_t* row, const uint8_t* previous, size_t bytes,
                      uint8_t* out) {
  switch (type) {
    case kFilterNone:
      return FilterPixels<kFilterNone, kHasPrevious>(row, previous, bytes, out);
    case kFilterSub:
      return FilterPixels<kFilterSub, kHasPrevious>(row, previous, bytes, out);
    case kFilterUp:
      return FilterPixels<kFilterUp, kHasPrevious>(row, previous, bytes, out);
    case kFilterAverage:
      return FilterPixels<kFilterAverage, kHasPrevious>(row, previous, bytes, out);
    case kFilterPaeth:
      return FilterPixels<kFilterPaeth, kHasPrevious>(row, previous, bytes, out);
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

FilterType ChooseFilter(const RowFilter& filter, const uint8_t* row, const uint8_t* previous) {
  if (filter.allowed == Bit(kFilterNone)) return kFilterNone;
  const Sums sums = previous ? SumTypes<true>(row, previous, filter.row_bytes)
                             : SumTypes<false>(row, previous, filter.row_bytes);
  FilterType best = kFilterNone;
  for (uint8_t type = kFilterSub; type <= kFilterPaeth; ++type) {
    if ((filter.allowed & (1u << type)) && sums.of[type] < sums.of[best]) {
      best = static_cast<FilterType>(type);
    }
  }
  return best;
}

void FilterRow(const RowFilter& filter, const uint8_t* row, const uint8_t* previous, uint8_t* out) {
  const FilterType type = ChooseFilter(filter, row, previous);
  out[0] = type;
  if (!filter.truecolour) {
    std::memcpy(out + 1, row, filter.row_bytes);
  } else if (previous) {
    FilterTruecolour<true>(type, row, previous, filter.row_bytes, out + 1);
  } else {
    FilterTruecolour<false>(type, row, previous, filter.row_bytes, out + 1);
  }
}

}  // namespace kvt
