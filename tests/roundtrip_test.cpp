// The write and the read together: a block written and read back is the block again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks.h"
#include "dib_layout.h"
#include "dib_model.h"
#include "png_decoder.h"
#include "same_block.h"
#include "seams.h"
#include "test_files.h"

namespace {

using kvt::test::Returned;

// Clears what the read cannot give back: the pixels past the width in the last byte of a
// row and the padding bytes behind it, which the read leaves zero.
void ClearRowPadding(HGLOBAL block) {
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER h;
  std::memcpy(&h, bytes, sizeof h);
  const size_t width = static_cast<size_t>(h.biWidth);
  const size_t bits = size_t{h.biBitCount} * width;
  const size_t stride = kvt::test::StrideOf(h.biBitCount, width);
  uint8_t* pixels = bytes + h.biSize + 4 * size_t{h.biClrUsed};
  for (size_t y = 0; y < static_cast<size_t>(h.biHeight); ++y) {
    uint8_t* row = pixels + y * stride;
    if (bits % 8) row[bits / 8] &= static_cast<uint8_t>(0xFF00 >> (bits % 8));
    for (size_t i = (bits + 7) / 8; i < stride; ++i) row[i] = 0;
  }
  GlobalUnlock(block);
}

// Writes `block` to `path` and reads the file back.
Returned WriteAndRead(HGLOBAL block, const std::string& path) {
  Returned failed;
  if (PNGWriteGraphicFile(path.c_str(), block) != 1) {
    failed.outcome = PNGGetLastError();
    return failed;
  }
  return kvt::test::ReadBlock(path);
}

TEST(RoundTrip, EveryWrittenBitCountReadsBackToTheSameBlock) {
  kvt::test::TempDir dir;
  const uint16_t widths[] = {1, 5, 8, 13, 33};
  const uint16_t heights[] = {1, 3, 7};
  uint32_t seed = 1;
  for (const uint16_t bits : {uint16_t{1}, uint16_t{4}, uint16_t{8}, uint16_t{24}}) {
    for (uint16_t width : widths) {
      for (uint16_t height : heights) {
        SCOPED_TRACE(testing::Message() << bits << " bits, " << width << "x" << height);
        HGLOBAL block = kvt::test::MakeFilledBlock(bits, width, height, seed++);
        ASSERT_NE(block, nullptr);
        ClearRowPadding(block);
        const Returned back = WriteAndRead(block, dir.Path("round.png"));
        ASSERT_TRUE(back.present) << "outcome " << back.outcome;
        EXPECT_TRUE(kvt::test::SameBlock(back.bytes, kvt::test::BlockContents(block)));
        GlobalFree(block);
      }
    }
  }
  EXPECT_EQ(kvt::LiveGlobalBlocks(), 0u);
}

// Whatever a file holds, the block the read makes of it (the model's block for the file's
// image) is one the write takes, and writing it loses nothing that the block holds.
TEST(RoundTrip, EveryPngSuiteBlockSurvivesWriteAndRead) {
  const std::string folder = kvt::test::PngSuiteFolder();
  ASSERT_TRUE(kvt::test::FileExists(folder)) << "no PngSuite folder " << folder;
  kvt::test::TempDir dir;
  int checked = 0;
  for (const std::string& name : kvt::test::ListFolder(folder)) {
    if (name.size() < 5 || name.substr(name.size() - 4) != ".png" || name[0] == 'x') continue;
    SCOPED_TRACE(name);
    const std::string path = folder + "/" + name;
    const std::vector<uint8_t> expected =
        kvt::test::ExpectedBlock(kvt::test::DecodePng(kvt::test::ReadFile(path)));
    HGLOBAL block = PNGReadGraphicFile(path.c_str());
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(kvt::test::SameBlock(kvt::test::BlockContents(block), expected));
    const Returned back = WriteAndRead(block, dir.Path(name));
    EXPECT_TRUE(back.present) << "outcome " << back.outcome;
    EXPECT_TRUE(kvt::test::SameBlock(back.bytes, expected));
    EXPECT_TRUE(kvt::test::SameBlock(kvt::test::BlockContents(block), expected))
        << "the write changed the caller's block";
    GlobalFree(block);
    ++checked;
  }
  EXPECT_GT(checked, 150);
  EXPECT_EQ(kvt::LiveGlobalBlocks(), 0u);
}

}  // namespace
