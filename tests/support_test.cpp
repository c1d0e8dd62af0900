// The block comparison of the tests: a planted difference in each part of a block is
// named by where it is, with both values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks.h"
#include "dib_model.h"
#include "png_builder.h"

namespace {

using kvt::test::BlockDifference;

// A 5 x 3 block of 4-bit grey (two pixels a byte, a padding byte in every row) and a
// 3 x 2 truecolour block, both from the model.
std::vector<uint8_t> GreyBlock() {
  kvt::test::PngImage image;
  image.width = 5;
  image.height = 3;
  image.bit_depth = 2;
  for (uint16_t i = 0; i < 15; ++i) image.samples.push_back(i % 4);
  return kvt::test::ExpectedBlock(image);
}

std::vector<uint8_t> TruecolourBlock() {
  kvt::test::PngImage image;
  image.width = 3;
  image.height = 2;
  image.color_type = kvt::test::kRgb;
  for (uint16_t i = 0; i < 18; ++i) image.samples.push_back(static_cast<uint16_t>(i * 10));
  return kvt::test::ExpectedBlock(image);
}

TEST(BlockDifference, NamesWhereAPlantedDifferenceIs) {
  const std::vector<uint8_t> grey = GreyBlock();       // 40 + 64 + 3 rows of 4 bytes
  const std::vector<uint8_t> rgb = TruecolourBlock();  // 40 + 2 rows of 12 bytes
  const struct {
    const char* name;
    std::vector<uint8_t> expected;
    size_t at;
    uint8_t flip;
    const char* message;
  } cases[] = {
      {"width", grey, 4, 0x01, "header field biWidth: 4, expected 5"},
      {"bit count", grey, 14, 0x0C, "header field biBitCount: 8, expected 4"},
      {"colour table", grey, 40 + 4 * 2 + 1, 0xFF,
       "colour-table entry 2: (blue 170, green 85, red 170, reserved 0), expected (blue 170, "
       "green 170, red 170, reserved 0)"},
      {"high nibble", grey, 104 + 4 * 2 + 1, 0x10,
       "image row 0 (stored row 2), column 2, byte 1 of the row: 0x33, expected 0x23"},
      {"low nibble", grey, 104 + 4 * 2 + 1, 0x01,
       "image row 0 (stored row 2), column 3, byte 1 of the row: 0x22, expected 0x23"},
      {"bits past the last pixel", grey, 104 + 2, 0x01,
       "image row 2 (stored row 0), bits past the last pixel, byte 2 of the row: 0x21, "
       "expected 0x20"},
      {"row padding", grey, 104 + 3, 0x80,
       "image row 2 (stored row 0), row padding, byte 3 of the row: 0x80, expected 0x00"},
      {"red of a pixel", rgb, 40 + 12 + 5, 0x01,
       "image row 0 (stored row 1), column 1 (red), byte 5 of the row: 0x1f, expected 0x1e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> planted = c.expected;
    planted.at(c.at) ^= c.flip;
    EXPECT_EQ(BlockDifference(planted, c.expected), c.message);
  }
  EXPECT_EQ(BlockDifference(grey, grey), "");
  std::vector<uint8_t> longer = grey;
  longer.push_back(0);
  EXPECT_EQ(BlockDifference(longer, grey), "block of 117 bytes, expected 116");
}

}  // namespace
