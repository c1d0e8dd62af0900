// The comparisons of the tests, of blocks and of PNG files: a planted difference in each
// part of a block or a file is named by where it is, with both values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "blocks.h"
#include "dib_model.h"
#include "png_builder.h"
#include "png_difference.h"

namespace {

using kvt::test::BlockDifference;
using kvt::test::ImageDataDifference;
using kvt::test::PngFileDifference;
using Bytes = std::vector<uint8_t>;

// A 5 x 3 block of 4-bit grey (two pixels a byte, a padding byte in every row) and a
// 3 x 2 truecolour block, both from the model.
std::vector<uint8_t> GreyBlock() {
  kvt::test::PngImage image;
  image.width = 5;
  image.height = 3;
  image.bit_depth = 2;
  // The samples run 0, 1, 2, 3, 0 in row 0 and 2, 3, 0, 1, 2 in row 2. At two pixels a byte, the
  // model's block holds them as 01 23 00 and 23 01 20, each followed by a padding byte, and the
  // expected messages below depend on these values.
  for (uint16_t i = 0; i < 15; ++i) image.samples.push_back(i % 4);
  return kvt::test::ExpectedBlock(image);
}

std::vector<uint8_t> TruecolourBlock() {
  kvt::test::PngImage image;
  image.width = 3;
  image.height = 2;
  image.color_type = kvt::test::kRgb;
  // Samples go in as red, green, blue, so pixel 1 of row 0 is 30, 40, 50. The block stores blue
  // first, which puts its red, 30 or 0x1e, at byte 5 of the row.
  for (uint16_t i = 0; i < 18; ++i) image.samples.push_back(static_cast<uint16_t>(i * 10));
  return kvt::test::ExpectedBlock(image);
}

TEST(BlockDifference, NamesWhereAPlantedDifferenceIs) {
  const std::vector<uint8_t> grey = GreyBlock();       // 40 + 64 + 3 rows of 4 bytes
  const std::vector<uint8_t> rgb = TruecolourBlock();  // 40 + 2 rows of 12 bytes
  // Each `at` is an offset into the whole block: 40 bytes of header, then 64 of colour table for
  // the grey block, then the rows from the bottom up. So 104 + 4 * 2 + 1 is byte 1 of stored row
  // 2, which is image row 0. There a flip of 0x10 changes column 2 and a flip of 0x01 column 3.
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
    // A flip is never zero, so each case changes exactly one byte of a fresh copy, and `at` throws
    // if an offset lies outside the block.
    planted.at(c.at) ^= c.flip;
    EXPECT_EQ(BlockDifference(planted, c.expected), c.message);
  }
  EXPECT_EQ(BlockDifference(grey, grey), "");
  // With a byte too many, only the two sizes are reported: 40 + 64 + 12 is 116.
  std::vector<uint8_t> longer = grey;
  longer.push_back(0);
  EXPECT_EQ(BlockDifference(longer, grey), "block of 117 bytes, expected 116");
}

// Three rows of three bytes, each after its filter type: None, Sub, Paeth.
const Bytes kImageData = {0, 1, 2, 3, 1, 4, 5, 6, 4, 7, 8, 9};

TEST(ImageDataDifference, NamesTheRowAndItsFilterTypesOrTheByte) {
  // With 3 bytes a row, each row takes 4 with its filter type, so offset 8 is the type of row 2,
  // and offset 7 is 4 + 1 + 2, byte 2 of row 1. Byte numbers in the messages leave the filter type
  // out.
  const struct {
    const char* name;
    size_t at;
    uint8_t value;
    const char* message;
  } cases[] = {
      {"filter type", 8, 2, "row 2: Up, libpng Paeth"},
      {"no filter type", 0, 9, "row 0: type 9, libpng None"},
      {"filtered byte", 7, 7, "row 1 (Sub), byte 2: 0x07, libpng 0x06"},
      {"first byte of a row", 9, 0x80, "row 2 (Paeth), byte 0: 0x80, libpng 0x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes planted = kImageData;
    planted.at(c.at) = c.value;
    EXPECT_EQ(ImageDataDifference(planted, kImageData, 3, "libpng"), c.message);
  }
  EXPECT_EQ(ImageDataDifference(kImageData, kImageData, 3), "");
  // Ten bytes are two whole rows and two bytes of the third, so the cut falls within row 2. Eight
  // bytes, below, end exactly after row 1.
  const Bytes cut(kImageData.begin(), kImageData.begin() + 10);
  EXPECT_EQ(ImageDataDifference(cut, kImageData, 3),
            "image data of 10 bytes, expected 12; the shorter ends within row 2");
  const Bytes two_rows(kImageData.begin(), kImageData.begin() + 8);
  EXPECT_EQ(ImageDataDifference(kImageData, two_rows, 3),
            "image data of 12 bytes, expected 8; the shorter ends after row 1");
  EXPECT_EQ(ImageDataDifference({}, kImageData, 3),
            "image data of 0 bytes, expected 12; the shorter has no rows");
}

// A 2 x 2 file of 8-bit RGB, its chunks made here: the signature, IHDR at 8, IDAT at 33,
// IEND last; `image_data` split into IDAT chunks of at most `idat_bytes` bytes.
Bytes TwoByTwoFile(const Bytes& image_data, int level = 6, size_t idat_bytes = 1000) {
  Bytes file = kvt::test::PngSignature();
  const Bytes ihdr = kvt::test::Chunk("IHDR", kvt::test::IhdrData(2, 2, 8, kvt::test::kRgb, 0));
  file.insert(file.end(), ihdr.begin(), ihdr.end());
  const Bytes stream = kvt::test::Deflate(image_data, level);
  // `idat_bytes` must not be 0, or the loop would not advance. The last chunk takes whatever is
  // left of the stream.
  for (size_t at = 0; at < stream.size(); at += idat_bytes) {
    const Bytes data(
        stream.begin() + static_cast<std::ptrdiff_t>(at),
        stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + idat_bytes, stream.size())));
    const Bytes idat = kvt::test::Chunk("IDAT", data);
    file.insert(file.end(), idat.begin(), idat.end());
  }
  const Bytes iend = kvt::test::Chunk("IEND", {});
  file.insert(file.end(), iend.begin(), iend.end());
  return file;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size is checked first: for a shorter text the subtraction would wrap around and `compare`
  // would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(PngFileDifference, NamesTheChunkTheFieldAndTheRow) {
  // Two rows of 7 bytes, a filter type and two RGB pixels, so index 7 is the filter type of row 1
  // and index 12 is its byte 4.
  const Bytes rows = {0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12};
  const Bytes file = TwoByTwoFile(rows);
  // An empty chunk takes 12 bytes: length, type and CRC, 4 each.
  const size_t iend = file.size() - 12;
  const struct {
    const char* name;
    size_t at;
    uint8_t flip;
    // A string rather than a pointer, because the last case builds its message from the offset of
    // IEND.
    std::string message;
  } cases[] = {
      {"signature", 1, 0x01, "signature byte 1: 0x51, libpng 0x50"},
      {"width", 8 + 8 + 3, 0x01,
       "IHDR chunk (file offset 8), data byte 3 (width): 0x03, libpng 0x02"},
      {"colour type", 8 + 8 + 9, 0x04,
       "IHDR chunk (file offset 8), data byte 9 (colour type): 0x06, libpng 0x02"},
      {"a chunk's type", iend + 4, 0x20,
       "IEND chunk (file offset " + std::to_string(iend) +
           "), type field byte 0: 0x69, libpng 0x49; the image data inflates to the same bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes planted = file;
    // The chunk's CRC is left as it was, so it no longer matches, yet the message must name the
    // flipped byte, which comes before it.
    planted.at(c.at) ^= c.flip;
    EXPECT_EQ(PngFileDifference(planted, file, "libpng"), c.message);
  }
  EXPECT_EQ(PngFileDifference(file, file), "");

  // Image data that differs: the compressed byte, and the row inflated.
  Bytes sub = rows;
  // Which compressed byte differs first is up to zlib, so only the start and the end of the
  // message are checked.
  sub[7] = 1;
  std::string text = PngFileDifference(TwoByTwoFile(sub), file, "libpng");
  EXPECT_TRUE(StartsWith(text, "IDAT chunk (file offset 33), data byte ")) << text;
  EXPECT_TRUE(EndsWith(text, "; the image data: row 1: Sub, libpng None")) << text;
  Bytes brighter = rows;
  brighter[12] = 99;
  text = PngFileDifference(TwoByTwoFile(brighter), file, "libpng");
  EXPECT_TRUE(EndsWith(text, "; the image data: row 1 (None), byte 4: 0x63, libpng 0x0b")) << text;

  // The same image data, compressed otherwise or split otherwise.
  text = PngFileDifference(TwoByTwoFile(rows, 0), file);
  // Level 0 stores the data uncompressed, so the IDAT bytes differ although the rows are equal.
  EXPECT_TRUE(EndsWith(text, "; the image data inflates to the same bytes")) << text;
  // The first chunk now holds 5 bytes instead of the whole stream. Lengths are big-endian and both
  // are below 256, so the first difference is in the last byte of the length field, byte 3.
  text = PngFileDifference(file, TwoByTwoFile(rows, 6, 5));
  EXPECT_TRUE(StartsWith(text, "IDAT chunk 1 of ")) << text;
  EXPECT_NE(text.find(" (file offset 33), length field byte 3: "), std::string::npos) << text;
  EXPECT_TRUE(EndsWith(text, "; the image data inflates to the same bytes")) << text;

  // The files agree up to the end of the shorter one, so the message names no chunk, only the
  // offset where the extra byte starts, which equals the shorter file's size.
  Bytes longer = file;
  longer.push_back(0);
  EXPECT_EQ(PngFileDifference(longer, file),
            "a file of " + std::to_string(file.size() + 1) + " bytes, expected " +
                std::to_string(file.size()) + "; the longer goes on at byte " +
                std::to_string(file.size()) + "; the image data inflates to the same bytes");
}

}  // namespace
