// PNGReadGraphicFile on fixtures of every colour type, bit depth and interlacing, against
// blocks computed by hand; the query on each fixture must agree with the read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blocks.h"
#include "dib_model.h"
#include "png_builder.h"
#include "same_block.h"
#include "seams.h"
#include "test_files.h"

namespace {

using kvt::test::kGray;
using kvt::test::kGrayAlpha;
using kvt::test::kPalette;
using kvt::test::kRgb;
using kvt::test::kRgba;
using kvt::test::PngImage;
using kvt::test::Returned;
using kvt::test::SameBlock;

struct Case {
  const char* name;
  uint8_t color_type;
  uint8_t bit_depth;
  bool trns;
  bool bkgd;
  uint32_t gamma = 0;            // gAMA in 1/100000; 0 for none
  unsigned palette_entries = 0;  // 0: as many as the bit depth allows
};

uint16_t Next(uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  return static_cast<uint16_t>(seed >> 8);
}

std::vector<uint8_t> U16Payload(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) kvt::test::PutU16(out, static_cast<uint16_t>(v));
  return out;
}

// An image of the case's kind whose pixels reach every interesting value: alpha 0, the
// largest alpha and values between; pixels equal to the tRNS colour, and at 16 bits
// pixels that equal it in the high byte only; truecolour pixels that match it in two
// samples of three.
PngImage MakeImage(const Case& c, uint32_t width, uint32_t height, bool interlaced) {
  PngImage image;
  image.width = width;
  image.height = height;
  image.bit_depth = c.bit_depth;
  image.color_type = c.color_type;
  image.interlaced = interlaced;
  if (c.gamma) image.gamma = c.gamma;
  const uint32_t max = (1u << c.bit_depth) - 1;
  const unsigned channels = kvt::test::ChannelsOf(c.color_type);
  uint32_t seed = width * 131u + height * 7u + c.bit_depth + c.color_type * 1000u;

  unsigned entries = c.palette_entries ? c.palette_entries : 1u << c.bit_depth;
  if (c.color_type == kPalette) {
    for (unsigned i = 0; i < entries; ++i) {
      image.palette.insert(image.palette.end(),
                           {static_cast<uint8_t>(i * 7 + 1), static_cast<uint8_t>(i * 13 + 2),
                            static_cast<uint8_t>(i * 29 + 3)});
    }
  }
  const uint32_t trns[3] = {max / 3, max / 5, max / 7};
  for (uint32_t i = 0; i < width * height; ++i) {
    uint16_t pixel[4];
    for (unsigned ch = 0; ch < channels; ++ch) pixel[ch] = static_cast<uint16_t>(Next(seed) & max);
    if (c.color_type == kPalette) pixel[0] = static_cast<uint16_t>(Next(seed) % entries);
    if (c.color_type == kGrayAlpha || c.color_type == kRgba) {
      const uint32_t alphas[6] = {0, max, Next(seed) & max, max / 2, 1, max - 1};
      pixel[channels - 1] = static_cast<uint16_t>(alphas[i % 6]);
    }
    if (c.trns && (c.color_type == kGray || c.color_type == kRgb)) {
      const unsigned colours = c.color_type == kRgb ? 3 : 1;
      if (i % 3 == 0) {
        for (unsigned ch = 0; ch < colours; ++ch) pixel[ch] = static_cast<uint16_t>(trns[ch]);
      } else if (i % 3 == 1 && c.bit_depth == 16) {
        for (unsigned ch = 0; ch < colours; ++ch) pixel[ch] = static_cast<uint16_t>(trns[ch] ^ 1);
      } else if (c.color_type == kRgb) {
        pixel[0] = static_cast<uint16_t>(trns[0]);
        pixel[1] = static_cast<uint16_t>(trns[1]);
      }
    }
    image.samples.insert(image.samples.end(), pixel, pixel + channels);
  }

  if (c.trns) {
    if (c.color_type == kGray) image.trns = U16Payload({trns[0]});
    if (c.color_type == kRgb) image.trns = U16Payload({trns[0], trns[1], trns[2]});
    if (c.color_type == kPalette) {
      for (unsigned i = 0; i < entries; ++i) image.trns.push_back(static_cast<uint8_t>(i * 50));
    }
  }
  if (c.bkgd) {
    if (c.color_type == kGray || c.color_type == kGrayAlpha) {
      image.bkgd = U16Payload({max - max / 3});
    } else if (c.color_type == kPalette) {
      image.bkgd = {static_cast<uint8_t>(entries - 1)};
    } else {
      image.bkgd = U16Payload({max / 3 * 2, max / 2, max / 4});
    }
  }
  return image;
}

// The same image with every sample, tRNS and bKGD value cut to its high byte.
PngImage HighBytes(PngImage image) {
  image.bit_depth = 8;
  for (uint16_t& sample : image.samples) sample = static_cast<uint16_t>(sample >> 8);
  for (std::vector<uint8_t>* payload : {&image.trns, &image.bkgd}) {
    for (size_t i = 0; i + 1 < payload->size(); i += 2) {
      (*payload)[i + 1] = (*payload)[i];
      (*payload)[i] = 0;
    }
  }
  return image;
}

class Read : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    return dir.File(name, bytes);
  }
  std::string Write(const std::string& name, const PngImage& image) {
    return dir.File(name, kvt::test::EncodePng(image));
  }
  // The read's block, after checking that the call succeeded and that the query on the
  // same file describes the same block.
  std::vector<uint8_t> ReadAndQuery(const std::string& path) {
    const Returned read = kvt::test::ReadBlock(path);
    EXPECT_TRUE(read.present);
    EXPECT_EQ(read.outcome, KVTPNG32_NO_ERROR);
    EXPECT_TRUE(read.unlocked) << "the block comes back unlocked";
    const Returned query = kvt::test::QueryBlock(path);
    EXPECT_TRUE(query.present);
    EXPECT_EQ(query.outcome, KVTPNG32_NO_ERROR);
    EXPECT_TRUE(SameBlock(query.bytes, kvt::test::HeaderBlockOf(read.bytes)))
        << "the query describes the read's block";
    return read.bytes;
  }
  // The read gives `expected` and the query its header-only block.
  void ExpectBlock(const std::string& path, const std::vector<uint8_t>& expected) {
    const Returned read = kvt::test::ReadBlock(path);
    EXPECT_EQ(read.outcome, KVTPNG32_NO_ERROR);
    EXPECT_TRUE(read.unlocked) << "the block comes back unlocked";
    EXPECT_TRUE(SameBlock(read.bytes, expected)) << "read";
    const Returned query = kvt::test::QueryBlock(path);
    EXPECT_EQ(query.outcome, KVTPNG32_NO_ERROR);
    EXPECT_TRUE(SameBlock(query.bytes, kvt::test::HeaderBlockOf(expected))) << "query";
  }
  kvt::test::TempDir dir;
};

const Case kCases[] = {
    {"grey 1", kGray, 1, false, false},
    {"grey 2", kGray, 2, false, false},
    {"grey 4", kGray, 4, false, false},
    {"grey 8", kGray, 8, false, false},
    {"grey 16", kGray, 16, false, false},
    {"grey 1 tRNS", kGray, 1, true, false},
    {"grey 2 tRNS", kGray, 2, true, false},
    {"grey 4 tRNS", kGray, 4, true, false},
    {"grey 8 tRNS", kGray, 8, true, false},
    {"grey 16 tRNS", kGray, 16, true, false},
    {"grey 1 tRNS bKGD", kGray, 1, true, true},
    {"grey 2 tRNS bKGD", kGray, 2, true, true},
    {"grey 4 tRNS bKGD", kGray, 4, true, true},
    {"grey 8 tRNS bKGD", kGray, 8, true, true},
    {"grey 16 tRNS bKGD", kGray, 16, true, true},
    {"grey 8 bKGD", kGray, 8, false, true},
    {"grey 16 bKGD", kGray, 16, false, true},
    {"grey alpha 8", kGrayAlpha, 8, false, false},
    {"grey alpha 16", kGrayAlpha, 16, false, false},
    {"grey alpha 8 bKGD", kGrayAlpha, 8, false, true},
    {"grey alpha 16 bKGD", kGrayAlpha, 16, false, true},
    {"indexed 1", kPalette, 1, false, false},
    {"indexed 2", kPalette, 2, false, false},
    {"indexed 4", kPalette, 4, false, false},
    {"indexed 8", kPalette, 8, false, false},
    {"indexed 8, 16 colours", kPalette, 8, false, false, 0, 16},
    {"indexed 2, 3 colours, tRNS bKGD", kPalette, 2, true, true, 0, 3},
    {"indexed 4 tRNS", kPalette, 4, true, false},
    {"indexed 8 tRNS bKGD", kPalette, 8, true, true},
    {"truecolour 8", kRgb, 8, false, false},
    {"truecolour 16", kRgb, 16, false, false},
    {"truecolour 8 bKGD", kRgb, 8, false, true},
    {"truecolour 8 tRNS", kRgb, 8, true, false},
    {"truecolour 16 tRNS", kRgb, 16, true, false},
    {"truecolour 8 tRNS bKGD", kRgb, 8, true, true},
    {"truecolour 16 tRNS bKGD", kRgb, 16, true, true},
    {"truecolour alpha 8", kRgba, 8, false, false},
    {"truecolour alpha 16", kRgba, 16, false, false},
    {"truecolour alpha 8 bKGD", kRgba, 8, false, true},
    {"truecolour alpha 16 bKGD", kRgba, 16, false, true},
    // A gamma far from 1.0 must not reach the compositing or any pixel.
    {"truecolour alpha 8 bKGD gAMA 0.2", kRgba, 8, false, true, 20000},
    {"grey alpha 16 bKGD gAMA 2.5", kGrayAlpha, 16, false, true, 250000},
    {"truecolour 16 tRNS bKGD gAMA 0.45", kRgb, 16, true, true, 45455},
    {"grey 2 tRNS bKGD gAMA 0.2", kGray, 2, true, true, 20000},
};

// Widths 1 to 9 give every padding of a row at every bit count; heights 1, 2 and 9 leave
// some Adam7 passes empty and fill all of them.  Interlaced files must give the very
// block of the plain one.
TEST_F(Read, EveryKindOfImageGivesItsExpectedBlock) {
  for (const Case& c : kCases) {
    for (uint32_t height : {1u, 2u, 9u}) {
      for (uint32_t width = 1; width <= 9; ++width) {
        for (bool interlaced : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " x " +
                       std::to_string(height) + (interlaced ? ", interlaced" : ""));
          const PngImage image = MakeImage(c, width, height, interlaced);
          ExpectBlock(Write("case.png", image), kvt::test::ExpectedBlock(image));
          if (HasFailure()) return;
        }
      }
    }
  }
  EXPECT_EQ(kvt::LiveGlobalBlocks(), 0u);
}

// The table above proves the order of the work at 16 bits only if its images tell the
// orders apart: compositing or tRNS matching after the cut to 8 bits must give another
// block for them.
TEST(ReadFixtures, SixteenBitImagesTellCompositingBeforeTheCutFromAfter) {
  for (const Case& c : kCases) {
    if (c.bit_depth != 16 || c.color_type == kGray) continue;
    if (!c.trns && c.color_type == kRgb) continue;
    SCOPED_TRACE(c.name);
    const PngImage image = MakeImage(c, 9, 9, false);
    EXPECT_NE(kvt::test::ExpectedBlock(image), kvt::test::ExpectedBlock(HighBytes(image)));
  }
}

// Blocks written out byte by byte, for the model itself.
TEST_F(Read, LiteralBlocks) {
  {
    SCOPED_TRACE("truecolour 3 x 2");
    PngImage image;
    image.width = 3;
    image.height = 2;
    image.color_type = kRgb;
    image.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    std::vector<uint8_t> block = ReadAndQuery(Write("rgb.png", image));
    ASSERT_EQ(block.size(), 40u + 24u);
    const std::vector<uint8_t> pixels(block.begin() + 40, block.end());
    EXPECT_EQ(pixels, (std::vector<uint8_t>{12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0,  //
                                            3,  2,  1,  6,  5,  4,  9,  8,  7,  0, 0, 0}));
  }
  {
    SCOPED_TRACE("grey 2, 5 x 1");
    PngImage image;
    image.width = 5;
    image.bit_depth = 2;
    image.samples = {0, 1, 2, 3, 0};
    std::vector<uint8_t> block = ReadAndQuery(Write("grey2.png", image));
    ASSERT_EQ(block.size(), 40u + 64u + 4u);
    EXPECT_EQ(block[14], 4) << "biBitCount";
    const std::vector<uint8_t> table(block.begin() + 40, block.begin() + 56);
    EXPECT_EQ(table, (std::vector<uint8_t>{0, 0, 0, 0, 85, 85, 85, 0, 170, 170, 170, 0,  //
                                           255, 255, 255, 0}));
    const std::vector<uint8_t> row(block.begin() + 104, block.end());
    EXPECT_EQ(row, (std::vector<uint8_t>{0x01, 0x23, 0x00, 0x00}));
  }
  {
    SCOPED_TRACE("grey 16: 0x1234");
    PngImage image;
    image.bit_depth = 16;
    image.samples = {0x1234};
    std::vector<uint8_t> block = ReadAndQuery(Write("grey16.png", image));
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 40, block.end()),
              (std::vector<uint8_t>{0x12, 0x12, 0x12, 0}));
  }
  {
    SCOPED_TRACE("grey 8, tRNS 7, bKGD 200");
    PngImage image;
    image.width = 3;
    image.samples = {7, 8, 6};
    image.trns = {0, 7};
    image.bkgd = {0, 200};
    std::vector<uint8_t> block = ReadAndQuery(Write("trns.png", image));
    EXPECT_EQ(std::vector<uint8_t>(block.end() - 4, block.end()),
              (std::vector<uint8_t>{200, 8, 6, 0}));
    image.bkgd.clear();
    block = ReadAndQuery(Write("trns-black.png", image));
    EXPECT_EQ(std::vector<uint8_t>(block.end() - 4, block.end()),
              (std::vector<uint8_t>{0, 8, 6, 0}));
  }
  {
    // (0x80FF, alpha 0x80FF) over black is 0x4180 at 16 bits: 0x41, where the cut to 8
    // bits first would give 0x40; (0xFF00, 0x8000) gives 0x7F, not 0x80.
    SCOPED_TRACE("grey alpha 16, composited before the cut");
    PngImage image;
    image.width = 2;
    image.bit_depth = 16;
    image.color_type = kGrayAlpha;
    image.samples = {0x80FF, 0x80FF, 0xFF00, 0x8000};
    std::vector<uint8_t> block = ReadAndQuery(Write("ga16.png", image));
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 40, block.end()),
              (std::vector<uint8_t>{0x41, 0x41, 0x41, 0x7F, 0x7F, 0x7F, 0, 0}));
  }
  {
    SCOPED_TRACE("truecolour alpha 8 over bKGD");
    PngImage image;
    image.width = 3;
    image.color_type = kRgba;
    image.samples = {10, 20, 30, 255, 10, 20, 30, 0, 200, 100, 50, 128};
    image.bkgd = {0, 100, 0, 150, 0, 250};
    std::vector<uint8_t> block = ReadAndQuery(Write("rgba.png", image));
    // (200 * 128 + 100 * 127) / 255 = 150.2; (100 * 128 + 150 * 127) / 255 = 124.9;
    // (50 * 128 + 250 * 127) / 255 = 149.6.
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 40, block.end()),
              (std::vector<uint8_t>{30, 20, 10, 250, 150, 100, 150, 125, 150, 0, 0, 0}));
  }
}

// Chunks that have no say in the pixels leave the block as it is without them.
TEST_F(Read, ChunksWithoutEffectChangeNothing) {
  const struct {
    Case kind;
    bool with_trns;
    bool with_bkgd;
  } variants[] = {
      {{"indexed 4", kPalette, 4, false, false}, true, false},
      {{"indexed 4", kPalette, 4, false, false}, false, true},
      {{"indexed 8", kPalette, 8, false, false}, true, true},
      {{"grey 1", kGray, 1, false, false}, false, true},
      {{"grey 8", kGray, 8, false, false}, false, true},
      {{"grey 16", kGray, 16, false, false}, false, true},
      {{"truecolour 8", kRgb, 8, false, false}, false, true},
      {{"truecolour 16", kRgb, 16, false, false}, false, true},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(std::string(v.kind.name) + (v.with_trns ? " +tRNS" : "") +
                 (v.with_bkgd ? " +bKGD" : ""));
    const PngImage plain = MakeImage(v.kind, 7, 5, false);
    Case extended = v.kind;
    extended.trns = v.with_trns;
    extended.bkgd = v.with_bkgd;
    PngImage with = MakeImage(extended, 7, 5, false);
    with.samples = plain.samples;
    with.gamma = 30000;
    with.text_before = {std::string("Title\0kvtpng32", 14)};
    ExpectBlock(Write("with.png", with), kvt::test::ExpectedBlock(plain));
  }
  {
    SCOPED_TRACE("pHYs");
    const PngImage image = MakeImage({"grey 8", kGray, 8, false, false}, 3, 3, false);
    std::vector<uint8_t> file = kvt::test::EncodePng(image);
    std::vector<uint8_t> phys;
    kvt::test::PutU32(phys, 3780);
    kvt::test::PutU32(phys, 3780);
    phys.push_back(1);
    const std::vector<uint8_t> chunk = kvt::test::Chunk("pHYs", phys);
    file.insert(file.begin() + 33, chunk.begin(), chunk.end());
    ExpectBlock(Write("phys.png", file), kvt::test::ExpectedBlock(image));
  }
}

// An sRGB chunk sets a file gamma of 1/2.2 of its own; it must not reach the compositing
// either.
TEST_F(Read, SrgbChunkBringsNoGamma) {
  const PngImage image = MakeImage({"truecolour alpha 8 bKGD", kRgba, 8, false, true}, 9, 4, false);
  std::vector<uint8_t> file = kvt::test::EncodePng(image);
  const std::vector<uint8_t> chunk = kvt::test::Chunk("sRGB", {0});
  file.insert(file.begin() + 33, chunk.begin(), chunk.end());
  ExpectBlock(Write("srgb.png", file), kvt::test::ExpectedBlock(image));
}

}  // namespace
