// Adler-32 (RFC 1950): s1 is 1 plus the sum of the bytes, s2 the sum of the s1 after each
// byte, both modulo 65521.  Over a block of n bytes b[0..n-1] that starts from s1 and s2,
//   s1' = s1 + sum b[i]
//   s2' = s2 + n * s1 + sum (n - i) * b[i]
// so a block needs only the sum of its bytes and their sum weighted from n down to 1.  The
// SSE2 loop takes 32 bytes a step: the weighted sum within the step directly, and for the
// steps before it 32 times their byte sums, added up as it goes.  Blocks of at most 5,536
// bytes keep every lane within 32 bits before the reduction (zlib's bound is 5,552).
#include "adler32.h"

#include <zlib.h>

#include "cpu_features.h"

#if KVT_HAVE_SSE2_CODE
#include <emmintrin.h>
#endif

namespace kvt {
namespace {

constexpr uint32_t kBase = 65521;

#if KVT_HAVE_SSE2_CODE
#if !KVT_SSE2_ALWAYS
#pragma GCC push_options
#pragma GCC target("sse2")
#endif

constexpr size_t kStep = 32;
constexpr size_t kBlock = 5536;  // a multiple of kStep with sums that fit 32 bits

uint32_t Lanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Whole steps of `length` (a multiple of kStep, at most kBlock) bytes into s1 and s2.
void AddBlock(uint32_t& s1, uint32_t& s2, const uint8_t* data, size_t length) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i weights_1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i weights_2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i sums = zero;      // the bytes' sum so far
  __m128i earlier = zero;   // the sums before each step, added once a step
  __m128i weighted = zero;  // each step's bytes weighted 32 down to 1
  for (size_t i = 0; i < length; i += kStep) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
    earlier = _mm_add_epi32(earlier, sums);
    sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(a, zero), weights_0));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), weights_1));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(b, zero), weights_2));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), weights_3));
  }
  const uint64_t s2_wide =
      s2 + uint64_t{s1} * length + uint64_t{kStep} * Lanes(earlier) + Lanes(weighted);
  s1 = static_cast<uint32_t>((s1 + uint64_t{Lanes(sums)}) % kBase);
  s2 = static_cast<uint32_t>(s2_wide % kBase);
}

#if !KVT_SSE2_ALWAYS
#pragma GCC pop_options
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KVT_ADLER32_AVX2 1
#include <immintrin.h>

// The same step with AVX2, where the processor has it: the 32 bytes in one register,
// weighted by multiplying bytes and adding pairs, then pairs of those.
__attribute__((target("avx2"))) void AddBlockAvx2(uint32_t& s1, uint32_t& s2, const uint8_t* data,
                                                  size_t length) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sums = zero, earlier = zero, weighted = zero;
  for (size_t i = 0; i < length; i += kStep) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    earlier = _mm256_add_epi32(earlier, sums);
    sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
    weighted =
        _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
  }
  const __m128i earlier_lanes =
      _mm_add_epi32(_mm256_castsi256_si128(earlier), _mm256_extracti128_si256(earlier, 1));
  const __m128i sum_lanes =
      _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  const __m128i weighted_lanes =
      _mm_add_epi32(_mm256_castsi256_si128(weighted), _mm256_extracti128_si256(weighted, 1));
  const uint64_t s2_wide =
      s2 + uint64_t{s1} * length + uint64_t{kStep} * Lanes(earlier_lanes) + Lanes(weighted_lanes);
  s1 = static_cast<uint32_t>((s1 + uint64_t{Lanes(sum_lanes)}) % kBase);
  s2 = static_cast<uint32_t>(s2_wide % kBase);
  _mm256_zeroupper();
}
#endif
#endif

}  // namespace

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length) {
#if KVT_HAVE_SSE2_CODE
  if (!KVT_SSE2_ALWAYS && !HaveSse2()) return static_cast<uint32_t>(adler32_z(adler, data, length));
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  while (length >= kStep) {
    const size_t block = length < kBlock ? length - length % kStep : kBlock;
#if defined(KVT_ADLER32_AVX2)
    if (HaveAvx2()) {
      AddBlockAvx2(s1, s2, data, block);
    } else {
      AddBlock(s1, s2, data, block);
    }
#else
    AddBlock(s1, s2, data, block);
#endif
    data += block;
    length -= block;
  }
  adler = s2 << 16 | s1;
#endif
  // The last bytes, and every byte where there is no SSE2.
  return static_cast<uint32_t>(adler32_z(adler, data, length));
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, uint64_t second_length) {
  // adler32_combine takes the length modulo 65521 only, which keeps it within z_off_t.
  return static_cast<uint32_t>(
      adler32_combine(first, second, static_cast<z_off_t>(second_length % kBase)));
}

}  // namespace kvt
