// filter_math.h: the arithmetic of the PNG row filters, one definition for the write's
// filtering (row_filter.cpp) and the read's unfiltering (unfilter.cpp).
//
// Every filter works on bytes modulo 256: x is the byte filtered, a the byte one pixel to
// its left (0 left of the row), b the byte above (0 above the first row) and c the byte
// above a.  Sub predicts a, Up b, Average the floor of (a + b) / 2, Paeth whichever of a,
// b and c lies nearest to a + b - c, ties going to a, then b.
//
// The SSE2 forms work on 16 bytes, or on eight bytes widened to 16-bit lanes, at once.
// Every x86-64 has SSE2; the 32-bit build is for any i686, so there they are compiled for
// SSE2 alone (KVT_SSE2_CODE) and called only from code that the processor's answer chose.
#ifndef KVTPNG32_PNG_FILTER_MATH_H
#define KVTPNG32_PNG_FILTER_MATH_H

#include <cstdint>

#if defined(__SSE2__)
#define KVT_FILTER_SSE2 1
#define KVT_SSE2_CODE
#elif defined(__i386__) && defined(__GNUC__)
#define KVT_FILTER_SSE2 1
#define KVT_SSE2_CODE __attribute__((target("sse2")))
#else
#define KVT_FILTER_SSE2 0
#endif

#if KVT_FILTER_SSE2
#include <emmintrin.h>
#endif

namespace kvt {

enum FilterType : uint8_t { kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth };
constexpr unsigned kFilterTypes = 5;

// Average's predictor.
inline int FloorAverage(int a, int b) {
  return (a + b) >> 1;
}

// Paeth's predictor.  With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c| and
// |p - c| = |a - c + b - c|.  Selects, not branches: on a photo the choice is as good as
// random.
inline int Paeth(int a, int b, int c) {
  const int b_c = b - c;
  const int a_c = a - c;
  const int pa = b_c < 0 ? -b_c : b_c;
  const int pb = a_c < 0 ? -a_c : a_c;
  const int pc = a_c + b_c < 0 ? -(a_c + b_c) : a_c + b_c;
  const int b_or_c = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : b_or_c;
}

#if KVT_FILTER_SSE2

// |x| of eight 16-bit lanes.
KVT_SSE2_CODE inline __m128i Abs16(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

// Average's predictors of 16 bytes: the rounded-up mean less the carry of an odd sum.
KVT_SSE2_CODE inline __m128i FloorAverages(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Paeth's predictors of eight bytes in 16-bit lanes, with its ties.
KVT_SSE2_CODE inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i b_c = _mm_sub_epi16(b, c);
  const __m128i a_c = _mm_sub_epi16(a, c);
  const __m128i pa = Abs16(b_c);
  const __m128i pb = Abs16(a_c);
  const __m128i pc = Abs16(_mm_add_epi16(a_c, b_c));
  // a unless pa is above pb or pc; then b unless pb is above pc; then c.
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
  return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
}

#endif

}  // namespace kvt

#endif
