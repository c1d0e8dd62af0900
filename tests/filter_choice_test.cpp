// The write's filter-type choice: the SSE2 sums against the plain C ones, on random rows
// and on rows made to tie, for every pixel size a PNG row can have; and the filtered rows
// the write makes, with SSE2 and plainly, against a reference filtering of the plainly
// chosen type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <vector>

#include "row_filter.h"

namespace kvt {
namespace {

using Row = std::vector<uint8_t>;

// Kinds of rows: noise, values near zero and near 256 (small weights both ways, so sums
// tie often), flat runs, copies of the row above, and steps of one pixel.
enum class RowKind { noise, near_zero, flat, above, pixel_steps };

Row MakeRow(RowKind kind, size_t bytes, unsigned bpp, const Row& above, std::mt19937& random) {
  Row row(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const auto r = static_cast<uint32_t>(random());
    switch (kind) {
      case RowKind::noise:
        row[i] = static_cast<uint8_t>(r);
        break;
      case RowKind::near_zero:
        row[i] = static_cast<uint8_t>(r % 5 - 2);
        break;
      case RowKind::flat:
        row[i] = static_cast<uint8_t>(i / 23 * 40);
        break;
      case RowKind::above:
        row[i] = above.empty() ? 0 : static_cast<uint8_t>(above[i] + (r % 7 == 0 ? 1 : 0));
        break;
      case RowKind::pixel_steps:
        row[i] = static_cast<uint8_t>(i < bpp ? r : row[i - bpp] + r % 3);
        break;
    }
  }
  return row;
}

constexpr uint8_t kAll = 0x1F;
constexpr uint8_t kMasks[] = {kAll, 0x03 /* one row high */, 0x05 /* one pixel wide */, 0x01};

TEST(FilterChoice, TheSse2SumsChooseThePlainType) {
  std::mt19937 random(20);
  int rows = 0;
  for (unsigned bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (size_t bytes :
         std::initializer_list<size_t>{1,  2,  3,  5,  7,  8,  9,  15,  16,  17,   18,
                                       24, 31, 32, 33, 47, 63, 65, 100, 255, 1001, 4099}) {
      for (RowKind kind : {RowKind::noise, RowKind::near_zero, RowKind::flat, RowKind::above,
                           RowKind::pixel_steps}) {
        for (int round = 0; round < 6; ++round) {
          const Row previous = MakeRow(round % 2 ? RowKind::noise : kind, bytes, bpp, {}, random);
          const Row row = MakeRow(kind, bytes, bpp, previous, random);
          for (uint8_t allowed : kMasks) {
            for (const uint8_t* above : {previous.data(), static_cast<const uint8_t*>(nullptr)}) {
              ASSERT_EQ(ChooseFilterType(row.data(), above, bytes, bpp, allowed),
                        ChooseFilterTypePlain(row.data(), above, bytes, bpp, allowed))
                  << bpp << " bytes a pixel, " << bytes << " bytes, kind " << static_cast<int>(kind)
                  << ", round " << round << ", types 0x" << std::hex << int{allowed}
                  << (above ? "" : ", first row");
              ++rows;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(rows, 10000);
}

// Rows whose sums tie on purpose: the lowest type among the tied must win, as in libpng.
TEST(FilterChoice, TiesGoToTheEarlierTypeBothWays) {
  const struct {
    const char* name;
    uint8_t row;       // every byte of the row
    uint8_t previous;  // every byte of the row above
    FilterType expected;
  } cases[] = {
      {"zeros under zeros: every sum 0", 0, 0, kFilterNone},
      {"the row above repeated: Up 0, Paeth 0", 9, 9, kFilterUp},
      {"flat under zeros: Sub, Average and Paeth alike after the first pixel", 200, 0, kFilterSub},
  };
  for (const auto& c : cases) {
    for (unsigned bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
      for (size_t bytes : {size_t{48}, size_t{49}, size_t{161}}) {
        const Row row(bytes, c.row);
        const Row previous(bytes, c.previous);
        EXPECT_EQ(ChooseFilterType(row.data(), previous.data(), bytes, bpp, kAll), c.expected)
            << c.name << ", " << bpp << " bytes a pixel, " << bytes << " bytes";
        EXPECT_EQ(ChooseFilterTypePlain(row.data(), previous.data(), bytes, bpp, kAll), c.expected)
            << c.name << ", plain, " << bpp << " bytes a pixel, " << bytes << " bytes";
      }
    }
  }
}

// A reference filtering of one blue-green-red row into the file's red-green-blue order.
Row ReferenceFiltered(FilterType type, const Row& row, const uint8_t* previous) {
  // The type first and the row's bytes after it; g++ 12 at -O2 takes `out[0] = type` on
  // a vector just sized for a null dereference.
  Row out = {static_cast<uint8_t>(type)};
  out.resize(row.size() + 1);
  auto at = [&](const uint8_t* bytes, size_t i, size_t back) -> int {
    return bytes && i >= back ? bytes[i - back] : 0;
  };
  for (size_t pixel = 0; pixel + 3 <= row.size(); pixel += 3) {
    for (size_t k = 0; k < 3; ++k) {
      const size_t i = pixel + 2 - k;  // red first in the file
      const int x = row[i];
      const int a = at(row.data(), i, 3);
      const int b = at(previous, i, 0);
      const int c = at(previous, i, 3);
      int predictor = 0;
      switch (type) {
        case kFilterNone:
          break;
        case kFilterSub:
          predictor = a;
          break;
        case kFilterUp:
          predictor = b;
          break;
        case kFilterAverage:
          predictor = (a + b) / 2;
          break;
        case kFilterPaeth: {
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
      }
      out[1 + pixel + k] = static_cast<uint8_t>(x - predictor);
    }
  }
  return out;
}

// The write's rows, filtered with SSE2 and plainly, against the reference filtering of the
// plainly chosen type: every type, widths around 16 bytes and longer rows.
TEST(FilterChoice, TheWritesFilteredRowsAreThoseOfThePlainChoice) {
  std::mt19937 random(7);
  unsigned types_seen = 0;
  for (uint32_t width : {1u, 2u, 5u, 6u, 11u, 16u, 21u, 22u, 43u, 64u, 333u, 1366u}) {
    for (uint32_t height : {1u, 2u, 9u, 25u}) {
      const RowFilter filter = FilterFor(24, width, height);
      Row previous;
      for (uint32_t y = 0; y < height; ++y) {
        const auto kind = static_cast<RowKind>((y + width) % 5);
        const Row row = MakeRow(kind, filter.row_bytes, 3, previous, random);
        const uint8_t* above = y ? previous.data() : nullptr;
        const FilterType plain =
            ChooseFilterTypePlain(row.data(), above, filter.row_bytes, 3, filter.allowed);
        types_seen |= 1u << plain;
        const Row expected = ReferenceFiltered(plain, row, above);
        Row out(filter.row_bytes + 1);
        FilterRow(filter, row.data(), above, out.data());
        ASSERT_EQ(out, expected) << width << " x " << height << ", row " << y;
        Row plain_out(filter.row_bytes + 1);
        FilterRowPlain(filter, row.data(), above, plain_out.data());
        ASSERT_EQ(plain_out, expected) << "plain, " << width << " x " << height << ", row " << y;
        previous = row;
      }
    }
  }
  EXPECT_EQ(types_seen, 0x1Fu) << "every type was chosen somewhere";
}

// A part's first row, filtered without the row above: None or Sub by libpng's sum, in
// the file's order, whatever the rows around it; None where Sub is not allowed.
TEST(FilterChoice, APartsFirstRowIsNoneOrSubWithoutTheRowAbove) {
  std::mt19937 random(11);
  unsigned types_seen = 0;
  for (uint32_t width : {1u, 2u, 5u, 6u, 16u, 21u, 64u, 333u}) {
    const RowFilter filter = FilterFor(24, width, 40);
    for (RowKind kind : {RowKind::noise, RowKind::near_zero, RowKind::flat, RowKind::pixel_steps}) {
      for (int round = 0; round < 4; ++round) {
        const Row row = MakeRow(kind, filter.row_bytes, 3, {}, random);
        const FilterType expected =
            width == 1 ? kFilterNone
                       : ChooseFilterTypePlain(row.data(), nullptr, filter.row_bytes, 3, 0x03);
        types_seen |= 1u << expected;
        Row out(filter.row_bytes + 1);
        FilterRowAlone(filter, row.data(), out.data());
        ASSERT_EQ(out, ReferenceFiltered(expected, row, nullptr))
            << width << " pixels, kind " << static_cast<int>(kind) << ", round " << round;
      }
    }
  }
  EXPECT_EQ(types_seen, 0x3u) << "both types were chosen somewhere";
  // Indexed rows stay as they are.
  const RowFilter indexed = FilterFor(8, 50, 40);
  const Row row = MakeRow(RowKind::pixel_steps, indexed.row_bytes, 1, {}, random);
  Row out(indexed.row_bytes + 1);
  FilterRowAlone(indexed, row.data(), out.data());
  EXPECT_EQ(out[0], kFilterNone);
  EXPECT_TRUE(std::equal(row.begin(), row.end(), out.begin() + 1));
}

}  // namespace
}  // namespace kvt
