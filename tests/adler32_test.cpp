// The write's Adler-32 against zlib's, the independent reference.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "adler32.h"
#include "seams.h"

namespace {

uint32_t ZlibAdler(uint32_t start, const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(adler32_z(start, data, length));
}

// Lengths around every step and block edge, from unaligned starts, continued from the
// first value, the largest one and values between; bytes random and all 0xFF, whose sums
// are the largest the lanes must hold.
TEST(Adler32, GivesZlibsValueForEveryLengthStartAndContinuedValue) {
  // With AVX2 where the processor has it, and with SSE2 alone.
  for (bool extra : {true, false}) {
    kvt::AllowExtraInstructions(extra);
    std::mt19937 random(20261225);
    std::vector<uint8_t> noise(3 * 5536 + 200);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    const std::vector<uint8_t> ones(noise.size(), 0xFF);
    const std::vector<uint8_t>* const kinds[] = {&noise, &ones};
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    for (size_t edge : {5536u, 2 * 5536u, 3 * 5536u}) {
      for (size_t n = edge - 33; n <= edge + 33; ++n) lengths.push_back(n);
    }
    const uint32_t starts[] = {1, 0xFFF0FFF0, 0x12345678 % 65521 << 16 | 40000};
    for (const std::vector<uint8_t>* bytes : kinds) {
      for (size_t offset : {0u, 1u, 15u}) {
        for (size_t n : lengths) {
          if (offset + n > bytes->size()) continue;
          for (uint32_t start : starts) {
            const uint8_t* data = bytes->data() + offset;
            ASSERT_EQ(kvt::Adler32(start, data, n), ZlibAdler(start, data, n))
                << "length " << n << ", offset " << offset << ", start " << start
                << (bytes == &ones ? ", bytes 0xFF" : ", random bytes")
                << (extra ? "" : ", SSE2 alone");
          }
        }
      }
    }
  }
  kvt::AllowExtraInstructions(true);
}

// A long run of the largest bytes in one call: many blocks, each reduced in time.
TEST(Adler32, GivesZlibsValueOverManyBlocksOfTheLargestBytes) {
  const std::vector<uint8_t> ones(size_t{3} << 20, 0xFF);
  EXPECT_EQ(kvt::Adler32(1, ones.data(), ones.size()), ZlibAdler(1, ones.data(), ones.size()));
}

}  // namespace
