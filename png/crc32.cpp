// CRC-32 with the reflected polynomial 0xEDB88320, the register inverted before and after.
//
// Tables: table[k][b] is the CRC of byte b followed by k zero bytes, so eight bytes are
// taken at a step with eight lookups (slicing by eight).
//
// Folding: the message as a polynomial over GF(2) is reduced modulo P a 128-bit lane at a
// time.  Four lanes are kept; each step multiplies a lane's two halves by x^(512+64) and
// x^512 mod P (carry-less) and adds the next 64 bytes, which moves the lane 64 bytes on
// without changing the remainder.  The four lanes are then folded into one with the
// constants for 128 bits, the lane reduced to 64 bits and then to 32 by Barrett
// reduction.  The constants are those of the method's description for this polynomial
// (bit-reflected): k1..k5, P and mu.
#include "crc32.h"

#include <array>

#include "cpu_features.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KVT_CRC32_FOLDING 1
#include <emmintrin.h>
#include <wmmintrin.h>
#else
#define KVT_CRC32_FOLDING 0
#endif

namespace kvt {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (size_t k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// The register (inverted) over the bytes, eight at a step.
uint32_t TableRegister(uint32_t c, const uint8_t* p, size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t low =
        c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
        kTables[4][low >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
        kTables[0][p[7]];
  }
  for (; n > 0; --n, ++p) c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

#if KVT_CRC32_FOLDING
constexpr size_t kFoldingMinimum = 64;

#define KVT_CRC32_TARGET __attribute__((target("sse2,pclmul")))

KVT_CRC32_TARGET inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

KVT_CRC32_TARGET inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register (inverted) over `n` bytes, a multiple of 16 and at least 64.
KVT_CRC32_TARGET uint32_t FoldedRegister(uint32_t c, const uint8_t* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = Load(p + 16);
  __m128i x3 = Load(p + 32);
  __m128i x4 = Load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = Fold(x1, k1k2, Load(p));
    x2 = Fold(x2, k1k2, Load(p + 16));
    x3 = Fold(x3, k1k2, Load(p + 32));
    x4 = Fold(x4, k1k2, Load(p + 48));
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = Fold(x1, k3k4, Load(p));
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // Barrett reduction to 32 bits.
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

#endif

}  // namespace

uint32_t Crc32Plain(uint32_t crc, const uint8_t* data, size_t length) {
  return ~TableRegister(~crc, data, length);
}

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length) {
  uint32_t c = ~crc;
#if KVT_CRC32_FOLDING
  if (length >= kFoldingMinimum && HaveCarrylessMultiply()) {
    const size_t folded = length & ~size_t{15};
    c = FoldedRegister(c, data, folded);
    data += folded;
    length -= folded;
  }
#endif
  return ~TableRegister(c, data, length);
}

}  // namespace kvt
