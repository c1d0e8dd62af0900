// The chunks' CRC-32 against zlib's crc32, the independent reference: the folding code
// where the processor has it, and the tables alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "crc32.h"
#include "seams.h"

namespace {

uint32_t ZlibCrc(uint32_t start, const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(crc32_z(start, data, length));
}

// Every length to 300 (the folding takes 64 bytes and more, 16 at a step) from every
// alignment within 16 bytes, continued from 0 and from other values; random bytes and
// all 0xFF.
TEST(Crc32, GivesZlibsValueForEveryLengthAlignmentAndStart) {
  std::mt19937 random(20261226);
  std::vector<uint8_t> noise(400);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
  const std::vector<uint8_t> ones(noise.size(), 0xFF);
  const std::vector<uint8_t>* const kinds[] = {&noise, &ones};
  for (const std::vector<uint8_t>* bytes : kinds) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n = 0; n <= 300; ++n) {
        for (uint32_t start : {0u, 0xFFFFFFFFu, 0x2144DF1Cu}) {
          const uint8_t* data = bytes->data() + offset;
          ASSERT_EQ(kvt::Crc32(start, data, n), ZlibCrc(start, data, n))
              << "length " << n << ", offset " << offset << ", start " << start;
          ASSERT_EQ(kvt::Crc32Plain(start, data, n), ZlibCrc(start, data, n))
              << "tables: length " << n << ", offset " << offset << ", start " << start;
        }
      }
    }
  }
}

// A large buffer whole, and the same cut into pieces of random sizes, each continued from
// the CRC of the pieces before, as a chunk's CRC is over its name and its data.
TEST(Crc32, GivesZlibsValueOverLargeBuffersWholeAndInPieces) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes((size_t{5} << 20) + 13);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  const uint32_t whole = ZlibCrc(0, bytes.data(), bytes.size());
  EXPECT_EQ(kvt::Crc32(0, bytes.data(), bytes.size()), whole);
  EXPECT_EQ(kvt::Crc32Plain(0, bytes.data(), bytes.size()), whole);
  kvt::AllowExtraInstructions(false);  // the tables, as without carry-less multiply
  EXPECT_EQ(kvt::Crc32(0, bytes.data(), bytes.size()), whole);
  kvt::AllowExtraInstructions(true);
  for (int round = 0; round < 20; ++round) {
    uint32_t crc = 0;
    for (size_t at = 0; at < bytes.size();) {
      const size_t piece =
          std::min<size_t>(bytes.size() - at, random() % (round < 10 ? 100 : 70000));
      crc = kvt::Crc32(crc, bytes.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(crc, whole) << "round " << round;
  }
}

}  // namespace
