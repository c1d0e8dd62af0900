// DIB blocks and palettes: exact block layouts, the row rule, and the palette rule.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "blocks.h"
#include "dib.h"
#include "seams.h"

namespace {

using kvt::kTripletPaletteBytes;

// A locked view of a block that unlocks and frees it when done.
struct HeldBlock {
  // A null handle leaves `bytes` null, and so does a failed lock, so a test that asserts on
  // `bytes` before reading the block catches a failed creation and a failed lock alike.
  explicit HeldBlock(HGLOBAL block) : handle(block) {
    if (handle) bytes = static_cast<uint8_t*>(GlobalLock(handle));
  }
  ~HeldBlock() {
    if (handle) GlobalFree(handle);
  }
  // Returns a copy, so a test can alter the fields without touching the block. `bytes` must not be
  // null here.
  BITMAPINFOHEADER Header() const {
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    return header;
  }
  HGLOBAL handle;
  uint8_t* bytes = nullptr;
};

// The factor 7 is odd, so the values run through all 256 bytes before they repeat. Entry 0 is 1,
// 8, 15 and entry 1 is 22, 29, 36: swapped colours or a table shifted by one entry cannot pass
// unnoticed.
std::array<uint8_t, kTripletPaletteBytes> NumberedPalette() {
  std::array<uint8_t, kTripletPaletteBytes> palette{};
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 7 + 1);
  return palette;
}

// Depths between the block formats go up to the next one, 2 and 3 to 4 bits and 5 to 7 to 8 bits.
// Depth 0 and the tested depths above 8 all become 24 bits.
TEST(AdjustDIBits, MapsEveryDepthToItsBlockBitCount) {
  const struct {
    uint16_t depth, bits;
  } cases[] = {{1, 1},  {2, 4},  {3, 4},   {4, 4},   {5, 8},   {6, 8},   {7, 8},   {8, 8},
               {0, 24}, {9, 24}, {16, 24}, {24, 24}, {32, 24}, {48, 24}, {64, 24}, {65535, 24}};
  for (const auto& c : cases) EXPECT_EQ(kvt::AdjustDIBits(c.depth), c.bits) << "depth " << c.depth;
}

// The first four fields are the input, the rest what the block must show. For a full block,
// block_bytes is 40 + 4 * colors + stride * height: 5 x 3 at depth 2 is stored with 4 bits, so 20
// bits a row fill a stride of 4, and 40 + 64 + 12 = 116. A header-only block ends at the colour
// table and has size_image 0.
struct BlockCase {
  uint16_t width, height, depth;
  bool header_only;
  uint16_t bit_count;
  uint32_t stride, size_image, colors;
  SIZE_T block_bytes;
};

TEST(CreateDib, BlocksHaveTheExactLayout) {
  const BlockCase cases[] = {
      {1, 1, 1, false, 1, 4, 4, 2, 52},     {3, 2, 24, false, 24, 12, 24, 0, 64},
      {5, 3, 2, false, 4, 4, 12, 16, 116},  {10, 2, 8, true, 8, 12, 0, 256, 1064},
      {10, 2, 24, true, 24, 32, 0, 0, 40},  {33, 1, 1, false, 1, 8, 8, 2, 56},
      {0, 5, 8, false, 8, 0, 0, 256, 1064}, {7, 0, 4, false, 4, 4, 0, 16, 104},
  };
  const auto palette = NumberedPalette();
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " depth " << c.depth);
    HeldBlock block(c.header_only ? kvt::CreateDibHeader(c.width, c.height, palette.data(), c.depth)
                                  : kvt::CreateDib(c.width, c.height, palette.data(), c.depth));
    ASSERT_NE(block.bytes, nullptr);
    // The one lock counted here is the one HeldBlock took, so the block came back with a count of
    // 0.
    EXPECT_EQ(kvt::test::LockCount(block.handle), 1u) << "returned unlocked";
    EXPECT_EQ(GlobalFlags(block.handle) & GMEM_DISCARDABLE, GMEM_DISCARDABLE);
    EXPECT_EQ(GlobalSize(block.handle), c.block_bytes);
    const BITMAPINFOHEADER h = block.Header();
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, c.width);
    EXPECT_EQ(h.biHeight, c.height);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, c.bit_count);
    EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(h.biSizeImage, c.size_image);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biYPelsPerMeter, 0);
    EXPECT_EQ(h.biClrUsed, c.colors);
    EXPECT_EQ(h.biClrImportant, c.colors);
    EXPECT_EQ(kvt::DibStride(c.bit_count, c.width), c.stride);
    // The source palette is red, green, blue in three bytes; the block's table is blue, green, red
    // and a zero in four, hence the crossed indices.
    for (uint32_t i = 0; i < c.colors; ++i) {
      const uint8_t* quad = block.bytes + 40 + 4 * i;
      ASSERT_EQ(quad[0], palette[3 * i + 2]) << "blue of entry " << i;
      ASSERT_EQ(quad[1], palette[3 * i + 1]) << "green of entry " << i;
      ASSERT_EQ(quad[2], palette[3 * i]) << "red of entry " << i;
      ASSERT_EQ(quad[3], 0) << "reserved of entry " << i;
    }
    // The rows must start out zeroed. For a header-only block the loop has nothing to visit, since
    // the block ends with its table.
    for (SIZE_T i = 40 + 4 * c.colors; i < c.block_bytes; ++i) ASSERT_EQ(block.bytes[i], 0);
    // DibBlockSize counts the rows as well, so it can be compared with full blocks only.
    if (!c.header_only) {
      EXPECT_EQ(kvt::DibBlockSize(c.width, c.height, c.depth), c.block_bytes);
    }
  }
}

TEST(CreateDib, FirstEntryIsStoredBlueGreenRed) {
  uint8_t palette[kTripletPaletteBytes] = {0x10, 0x20, 0x30};
  HeldBlock block(kvt::CreateDib(1, 1, palette, 8));
  ASSERT_NE(block.bytes, nullptr);
  const uint8_t expected[4] = {0x30, 0x20, 0x10, 0};
  EXPECT_EQ(std::memcmp(block.bytes + 40, expected, 4), 0);
}

TEST(CreateDib, WithoutPaletteTheTableIsBlack) {
  HeldBlock block(kvt::CreateDib(2, 2, nullptr, 4));
  ASSERT_NE(block.bytes, nullptr);
  // A 4-bit block has 16 entries of 4 bytes, bytes 40 to 103.
  for (int i = 40; i < 40 + 64; ++i) ASSERT_EQ(block.bytes[i], 0);
}

TEST(CreateDib, RefusesBlocksBeyondThirtyTwoBitsWithoutAllocating) {
  // 24 bits: stride 196,608 times 65,535 rows is about 12.9 GB.
  const uint64_t live_before = kvt::LiveGlobalBlocks();
  // No failure is armed with 0, so the null below has to come from the size check and not from a
  // failed allocation.
  kvt::FailNthAllocation(0);
  // The size must be computed in more than 32 bits. Cut to 32 bits, 196,608 * 65,535 + 40 would
  // become 4,294,770,728, less than the 8-bit block accepted below, and would pass for a size that
  // fits.
  EXPECT_GT(kvt::DibBlockSize(65535, 65535, 24), kvt::kLargestDibBlock);
  EXPECT_EQ(kvt::CreateDib(65535, 65535, nullptr, 24), nullptr);
  EXPECT_EQ(kvt::AllocationsSeen(), 0u) << "the size is refused before any allocation";
  EXPECT_EQ(kvt::LiveGlobalBlocks(), live_before);
  // The boundary: the largest 8-bit block stays inside 32 bits.
  EXPECT_LE(kvt::DibBlockSize(65535, 65535, 8), kvt::kLargestDibBlock);
}

TEST(CreateDib, AllocationFailureLeavesNothingBehind) {
  const uint64_t live_before = kvt::LiveGlobalBlocks();
  kvt::FailNthAllocation(1);
  EXPECT_EQ(kvt::CreateDib(4, 4, nullptr, 8), nullptr);
  EXPECT_EQ(kvt::LiveGlobalBlocks(), live_before);
  // Disarms the failure for the tests that follow. The checks above are EXPECT and not ASSERT, so
  // this line is reached even when one of them fails.
  kvt::FailNthAllocation(0);
}

// Five 8-bit pixels are padded to a stride of 8, so the three rows lie 8 bytes apart behind the
// table, the bottom one first.
TEST(DibRows, TopImageRowIsTheLastStoredRow) {
  HeldBlock block(kvt::CreateDib(5, 3, nullptr, 8));
  ASSERT_NE(block.bytes, nullptr);
  const BITMAPINFOHEADER header = block.Header();
  const uint64_t table_end = 40 + 256 * 4;
  EXPECT_EQ(kvt::DibRowOffset(header, 2), table_end);
  EXPECT_EQ(kvt::DibRowOffset(header, 1), table_end + 8);
  EXPECT_EQ(kvt::DibRowOffset(header, 0), table_end + 16);

  uint8_t** rows = kvt::CreateRowPointers(block.bytes);
  ASSERT_NE(rows, nullptr);
  // The pointers lead into the block itself, so they are good only while it stays locked.
  for (uint32_t r = 0; r < 3; ++r) EXPECT_EQ(rows[r], block.bytes + kvt::DibRowOffset(header, r));
  kvt::FreeRowPointers(rows);

  // The rule follows the block's own header fields.
  BITMAPINFOHEADER other = header;
  // The rows now begin at 44 + 4 * 3 = 56, and five 24-bit pixels take 15 bytes, padded to 16. The
  // top row is two strides further, at 88.
  other.biSize = 44;
  other.biClrUsed = 3;
  other.biBitCount = 24;
  EXPECT_EQ(kvt::DibRowOffset(other, 2), 44u + 12u);
  EXPECT_EQ(kvt::DibRowOffset(other, 0), 44u + 12u + 2 * 16u);
}

// Null is also what WriteBody takes for a lack of memory; there CheckBlock has already refused a
// height below 1.
TEST(DibRows, NoRowPointersForAnEmptyImage) {
  HeldBlock block(kvt::CreateDib(5, 0, nullptr, 8));
  ASSERT_NE(block.bytes, nullptr);
  EXPECT_EQ(kvt::CreateRowPointers(block.bytes), nullptr);
}

TEST(Palettes, FixedPalettes) {
  uint8_t palette[kTripletPaletteBytes];
  std::memset(palette, 0x5A, sizeof palette);
  const uint8_t* mono = kvt::GetMonoPalette(palette);
  const uint8_t pair[6] = {0, 0, 0, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(mono, pair, 6), 0);
  EXPECT_EQ(std::memcmp(palette, pair, 6), 0);
  EXPECT_EQ(palette[6], 0x5A) << "nothing past the pair is written";
  // The same pointer with and without a buffer shows that the result is a table of the function's
  // own, while GetGreyPalette below returns the caller's buffer.
  EXPECT_EQ(kvt::GetMonoPalette(nullptr), mono);

  EXPECT_EQ(kvt::GetGreyPalette(palette), palette);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(palette[3 * i], i);
    ASSERT_EQ(palette[3 * i + 1], i);
    ASSERT_EQ(palette[3 * i + 2], i);
  }
}

TEST(Palettes, ColourCube) {
  const uint8_t red_green[8] = {0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0, 0xFF};
  const uint8_t blue[4] = {0x40, 0x80, 0xC0, 0xFF};
  uint8_t palette[kTripletPaletteBytes] = {};
  const uint8_t* cube = kvt::GetOrthoPalette(palette);
  EXPECT_EQ(kvt::GetOrthoPalette(nullptr), cube);
  EXPECT_EQ(std::memcmp(cube, palette, sizeof palette), 0);
  // The entry number is read as three bits of red, three of green and two of blue. Entry 0x1C is
  // 000 111 00, which gives red 0x20, green 0xFF and blue 0x40.
  for (int entry = 0; entry < 256; ++entry) {
    ASSERT_EQ(palette[3 * entry], red_green[entry >> 5]) << entry;
    ASSERT_EQ(palette[3 * entry + 1], red_green[(entry >> 2) & 7]) << entry;
    ASSERT_EQ(palette[3 * entry + 2], blue[entry & 3]) << entry;
  }
  // Telling entries, written out.
  const struct {
    int entry;
    uint8_t r, g, b;
  } telling[] = {{0x00, 0x20, 0x20, 0x40}, {0x03, 0x20, 0x20, 0xFF}, {0x1C, 0x20, 0xFF, 0x40},
                 {0x20, 0x40, 0x20, 0x40}, {0xE0, 0xFF, 0x20, 0x40}, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto& t : telling) {
    EXPECT_EQ(palette[3 * t.entry], t.r);
    EXPECT_EQ(palette[3 * t.entry + 1], t.g);
    EXPECT_EQ(palette[3 * t.entry + 2], t.b);
  }
}

TEST(Palettes, ColourTableRoundTripsByBitCount) {
  const auto palette = NumberedPalette();
  const struct {
    uint16_t depth;
    unsigned count;
  } cases[] = {{1, 2}, {4, 16}, {8, 256}, {24, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    HeldBlock block(kvt::CreateDib(3, 3, palette.data(), c.depth));
    ASSERT_NE(block.bytes, nullptr);
    auto* info = reinterpret_cast<BITMAPINFO*>(block.bytes);
    std::array<uint8_t, kTripletPaletteBytes> out;
    out.fill(0xEE);
    EXPECT_EQ(kvt::GetDibPalette(info, out.data()), c.count);
    EXPECT_EQ(std::memcmp(out.data(), palette.data(), 3 * c.count), 0);
    // With 256 entries the output is full and there is no byte behind it to look at. With 24 bits
    // the count is 0, so the very first byte must still be 0xEE.
    if (3 * c.count < out.size()) {
      EXPECT_EQ(out[3 * c.count], 0xEE) << "nothing past the count is written";
    }

    // Back again, over a table whose reserved bytes carry marks.
    const std::vector<uint8_t> before(block.bytes, block.bytes + GlobalSize(block.handle));
    // The copy in `before` is compared only when the count is 0, and then this loop changes
    // nothing, so the marks cannot upset that comparison.
    for (unsigned i = 0; i < c.count; ++i) block.bytes[40 + 4 * i + 3] = static_cast<uint8_t>(i);
    std::array<uint8_t, kTripletPaletteBytes> inverted;
    // An inverted byte differs from the original everywhere, so a PutDibPalette that wrote nothing
    // would be noticed.
    for (size_t i = 0; i < inverted.size(); ++i) inverted[i] = static_cast<uint8_t>(~palette[i]);
    EXPECT_EQ(kvt::PutDibPalette(info, inverted.data()), c.count);
    for (unsigned i = 0; i < c.count; ++i) {
      const uint8_t* quad = block.bytes + 40 + 4 * i;
      ASSERT_EQ(quad[0], inverted[3 * i + 2]);
      ASSERT_EQ(quad[1], inverted[3 * i + 1]);
      ASSERT_EQ(quad[2], inverted[3 * i]);
      ASSERT_EQ(quad[3], static_cast<uint8_t>(i)) << "reserved byte kept";
    }
    // In a 24-bit block the pixels start at byte 40, where a table would otherwise be, so the
    // whole block is compared.
    if (c.count == 0) {
      EXPECT_EQ(std::vector<uint8_t>(block.bytes, block.bytes + before.size()), before);
    }
  }
}

TEST(Palettes, PngImagePaletteRule) {
  std::array<uint8_t, 900> long_palette{};  // 300 entries
  for (size_t i = 0; i < long_palette.size(); ++i) long_palette[i] = static_cast<uint8_t>(i % 251);
  const uint8_t two[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  uint8_t cube[kTripletPaletteBytes];
  kvt::GetOrthoPalette(cube);

  uint8_t palette[kTripletPaletteBytes];
  kvt::GetPngImagePalette(8, long_palette.data(), 300, palette);
  EXPECT_EQ(std::memcmp(palette, long_palette.data(), sizeof palette), 0) << "cut at 256";

  kvt::GetPngImagePalette(1, two, 2, palette);
  EXPECT_EQ(std::memcmp(palette, two, 6), 0) << "a palette wins over black and white";

  kvt::GetPngImagePalette(1, nullptr, 0, palette);
  const uint8_t pair[6] = {0, 0, 0, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(palette, pair, 6), 0);

  const struct {
    uint16_t depth;
    unsigned levels;
  } ramps[] = {{2, 4}, {4, 16}, {8, 256}};
  for (const auto& ramp : ramps) {
    // Clears what the previous call left, so that old values cannot pass for a ramp.
    std::memset(palette, 0x77, sizeof palette);
    kvt::GetPngImagePalette(ramp.depth, nullptr, 0, palette);
    for (unsigned i = 0; i < ramp.levels; ++i) {
      // The division has no remainder at any of the three depths: the steps are 85 for 4 levels,
      // 17 for 16 and 1 for 256.
      const auto v = static_cast<uint8_t>(i * 255 / (ramp.levels - 1));
      ASSERT_EQ(palette[3 * i], v) << "depth " << ramp.depth << " entry " << i;
      ASSERT_EQ(palette[3 * i + 1], v);
      ASSERT_EQ(palette[3 * i + 2], v);
    }
    EXPECT_EQ(palette[3 * (ramp.levels - 1)], 255) << "each ramp ends at white";
  }

  // The two entries passed here must be ignored, unlike at depth 1 above, where the given palette
  // wins.
  kvt::GetPngImagePalette(24, two, 2, palette);
  EXPECT_EQ(std::memcmp(palette, cube, sizeof palette), 0) << "above 8 bits, the cube";
}

}  // namespace
