// The read and the query over every PngSuite image.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blocks.h"
#include "dib_model.h"
#include "png_builder.h"
#include "png_decoder.h"
#include "same_block.h"
#include "seams.h"
#include "test_files.h"

namespace {

using kvt::test::PngImage;
using kvt::test::Returned;
using kvt::test::SameBlock;

class PngSuite : public testing::Test {
 protected:
  void SetUp() override {
    folder = kvt::test::PngSuiteFolder();
    ASSERT_TRUE(kvt::test::FileExists(folder)) << "no PngSuite folder " << folder;
    for (const std::string& name : kvt::test::ListFolder(folder)) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".png") names.push_back(name);
    }
    ASSERT_GT(names.size(), 150u) << "not the whole PngSuite in " << folder;
  }
  std::string Path(const std::string& name) const { return folder + "/" + name; }
  static bool Broken(const std::string& name) { return name[0] == 'x'; }

  std::string folder;
  std::vector<std::string> names;
};

// Each valid file gives the block that the rules give its decoded samples, and the query
// gives the same header and colour table.
TEST_F(PngSuite, EveryValidFileReadsToItsExpectedBlock) {
  int checked = 0;
  for (const std::string& name : names) {
    if (Broken(name)) continue;
    SCOPED_TRACE(name);
    const PngImage image = kvt::test::DecodePng(kvt::test::ReadFile(Path(name)));
    const Returned read = kvt::test::ReadBlock(Path(name));
    ASSERT_TRUE(read.present);
    EXPECT_EQ(read.outcome, KVTPNG32_NO_ERROR);
    EXPECT_TRUE(read.unlocked);
    EXPECT_TRUE(SameBlock(read.bytes, kvt::test::ExpectedBlock(image)));
    const Returned query = kvt::test::QueryBlock(Path(name));
    ASSERT_TRUE(query.present);
    EXPECT_EQ(query.outcome, KVTPNG32_NO_ERROR);
    EXPECT_TRUE(SameBlock(query.bytes, kvt::test::ExpectedHeaderBlock(image)));
    ++checked;
  }
  EXPECT_GT(checked, 150);
  EXPECT_EQ(kvt::LiveGlobalBlocks(), 0u);
}

// The suite's interlaced files (third letter 'i') against their twins ('n').
TEST_F(PngSuite, InterlacedFilesGiveTheBlocksOfTheirTwins) {
  int twins = 0;
  for (const std::string& name : names) {
    if (Broken(name) || name[3] != 'i') continue;
    std::string twin = name;
    twin[3] = 'n';
    if (!kvt::test::FileExists(Path(twin))) continue;
    SCOPED_TRACE(name);
    const Returned interlaced = kvt::test::ReadBlock(Path(name));
    const Returned plain = kvt::test::ReadBlock(Path(twin));
    ASSERT_TRUE(interlaced.present && plain.present);
    EXPECT_TRUE(SameBlock(interlaced.bytes, plain.bytes));
    ++twins;
  }
  EXPECT_GE(twins, 30);
}

// A 16-bit file without transparency gives the block of the 8-bit truecolour image made of
// the high bytes of its samples (a grey sample g as g, g, g).
TEST_F(PngSuite, SixteenBitFilesGiveTheBlocksOfTheirHighBytes) {
  int compared = 0;
  for (const std::string& name : names) {
    if (Broken(name)) continue;
    const PngImage deep = kvt::test::DecodePng(kvt::test::ReadFile(Path(name)));
    if (deep.bit_depth != 16 || !deep.trns.empty()) continue;
    if (deep.color_type != kvt::test::kGray && deep.color_type != kvt::test::kRgb) continue;
    SCOPED_TRACE(name);
    PngImage shallow;
    shallow.width = deep.width;
    shallow.height = deep.height;
    shallow.color_type = kvt::test::kRgb;
    const unsigned copies = deep.color_type == kvt::test::kGray ? 3 : 1;
    for (uint16_t sample : deep.samples) {
      shallow.samples.insert(shallow.samples.end(), copies, static_cast<uint16_t>(sample >> 8));
    }
    const Returned from_deep = kvt::test::ReadBlock(Path(name));
    ASSERT_TRUE(from_deep.present);
    EXPECT_TRUE(SameBlock(from_deep.bytes, kvt::test::ExpectedBlock(shallow)));
    ++compared;
  }
  EXPECT_GE(compared, 10);
}

// The broken files: the read refuses each as a damaged file; the query refuses those
// that are damaged ahead of the image data and describes the others.
TEST_F(PngSuite, BrokenFilesFailWithTheirCodes) {
  const std::map<std::string, WORD> query_outcomes = {
      {"xc1n0g08.png", KVTPNG32_MEMORY_ERROR},  // colour type 1
      {"xc9n2c08.png", KVTPNG32_MEMORY_ERROR},  // colour type 9
      {"xcrn0g04.png", KVTPNG32_MEMORY_ERROR},  // signature with CR added
      {"xcsn0g01.png", KVTPNG32_NO_ERROR},      // bad IDAT checksum: image data not read
      {"xd0n2c08.png", KVTPNG32_MEMORY_ERROR},  // bit depth 0
      {"xd3n2c08.png", KVTPNG32_MEMORY_ERROR},  // bit depth 3
      {"xd9n2c08.png", KVTPNG32_MEMORY_ERROR},  // bit depth 99
      {"xdtn0g01.png", KVTPNG32_MEMORY_ERROR},  // no IDAT: IEND comes out of place
      {"xhdn0g08.png", KVTPNG32_MEMORY_ERROR},  // bad IHDR checksum
      {"xlfn0g04.png", KVTPNG32_MEMORY_ERROR},  // signature with LF added
      {"xs1n0g01.png", KVTPNG32_MEMORY_ERROR},  // signature byte 1 wrong
      {"xs2n0g01.png", KVTPNG32_MEMORY_ERROR},  // signature byte 2 wrong
      {"xs4n0g01.png", KVTPNG32_MEMORY_ERROR},  // signature byte 4 wrong
      {"xs7n0g01.png", KVTPNG32_MEMORY_ERROR},  // signature byte 7 wrong
  };
  int broken = 0;
  for (const std::string& name : names) {
    if (!Broken(name)) continue;
    SCOPED_TRACE(name);
    ASSERT_EQ(query_outcomes.count(name), 1u) << "a broken file this test does not know";
    const Returned read = kvt::test::ReadBlock(Path(name));
    EXPECT_FALSE(read.present);
    EXPECT_EQ(read.outcome, KVTPNG32_FORMAT_ERROR);
    const Returned query = kvt::test::QueryBlock(Path(name));
    EXPECT_EQ(query.present, query_outcomes.at(name) == KVTPNG32_NO_ERROR);
    EXPECT_EQ(query.outcome, query_outcomes.at(name));
    ++broken;
  }
  EXPECT_EQ(broken, static_cast<int>(query_outcomes.size()));
  EXPECT_EQ(kvt::LiveGlobalBlocks(), 0u);
  EXPECT_EQ(kvt::LiveHeapBlocks(), 0);
}

}  // namespace
