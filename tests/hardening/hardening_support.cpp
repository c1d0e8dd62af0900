#include <algorithm>
#include <cstring>
#include <string>

#include "hardening.h"

namespace kvt::test {
namespace {

constexpr WORD kOk = KVTPNG32_NO_ERROR;
constexpr WORD kFormat = KVTPNG32_FORMAT_ERROR;
constexpr WORD kMemory = KVTPNG32_MEMORY_ERROR;

struct Format {
  uint8_t color_type;
  uint8_t bit_depth;
};
constexpr Format kFormats[] = {{kGray, 1},       {kGray, 2},    {kGray, 4},    {kGray, 8},
                               {kGray, 16},      {kRgb, 8},     {kRgb, 16},    {kPalette, 1},
                               {kPalette, 2},    {kPalette, 4}, {kPalette, 8}, {kGrayAlpha, 8},
                               {kGrayAlpha, 16}, {kRgba, 8},    {kRgba, 16}};

PngImage MakeImage(Format format, bool interlaced, bool transparency, uint32_t seed) {
  Noise noise{seed};
  PngImage image;
  image.width = 5;
  image.height = 3;
  image.bit_depth = format.bit_depth;
  image.color_type = format.color_type;
  image.interlaced = interlaced;
  const unsigned top = (1u << format.bit_depth) - 1;
  unsigned entries = 0;
  if (format.color_type == kPalette) {
    entries = std::min(top + 1, 6u);
    for (unsigned i = 0; i < 3 * entries; ++i)
      image.palette.push_back(static_cast<uint8_t>(noise.Next32()));
  }
  const unsigned limit = format.color_type == kPalette ? entries - 1 : top;
  const unsigned channels = ChannelsOf(format.color_type);
  for (unsigned i = 0; i < image.width * image.height * channels; ++i) {
    image.samples.push_back(static_cast<uint16_t>(noise.Next32() % (limit + 1)));
  }
  if (transparency) {
    if (format.color_type == kGray) {
      PutU16(image.trns, image.samples[0]);
      PutU16(image.bkgd, static_cast<uint16_t>(top / 2));
    } else if (format.color_type == kRgb) {
      for (int c = 0; c < 3; ++c) PutU16(image.trns, image.samples[static_cast<size_t>(c)]);
      for (int c = 0; c < 3; ++c) PutU16(image.bkgd, static_cast<uint16_t>(top / (c + 1)));
    } else if (format.color_type == kPalette) {
      image.trns = {0, 128};
      image.bkgd = {1};
    } else {
      PutU16(image.bkgd, static_cast<uint16_t>(top / 3));
      if (format.color_type == kRgba) {
        PutU16(image.bkgd, static_cast<uint16_t>(top / 2));
        PutU16(image.bkgd, static_cast<uint16_t>(top));
      }
      image.gamma = 45455;
    }
  }
  return image;
}

std::vector<uint8_t> Insert(std::vector<uint8_t> file, size_t at, const std::vector<uint8_t>& add) {
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  return file;
}

}  // namespace

std::vector<SweepFile> ReadSweepSet() {
  std::vector<SweepFile> set;
  uint32_t seed = 7;
  for (const Format& format : kFormats) {
    for (bool interlaced : {false, true}) {
      for (bool transparency : {false, true}) {
        const std::string name = "type" + std::to_string(format.color_type) + "_depth" +
                                 std::to_string(format.bit_depth) +
                                 (interlaced ? "_adam7" : "_plain") + (transparency ? "_trns" : "");
        set.push_back(
            {name, EncodePng(MakeImage(format, interlaced, transparency, seed++)), kOk, kOk});
      }
    }
  }

  PngImage base = MakeImage({kRgb, 8}, false, false, 99);
  base.text_before = {std::string("Comment\0text", 12)};
  const std::vector<uint8_t> good = EncodePng(base);
  const size_t idat = ChunkOffset(good, "IDAT");
  const size_t iend = ChunkOffset(good, "IEND");
  std::vector<uint8_t> ztxt_data = {'k', 0, 0};
  const std::vector<uint8_t> text = Deflate(std::vector<uint8_t>(3000, 'z'));
  ztxt_data.insert(ztxt_data.end(), text.begin(), text.end());
  set.push_back({"text_chunks_skipped", Insert(good, iend, Chunk("zTXt", ztxt_data)), kOk, kOk});

  set.push_back({"empty_file", {}, kFormat, kMemory});
  set.push_back({"not_png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, kFormat, kMemory});
  std::vector<uint8_t> bad_header_crc = good;
  bad_header_crc[8 + 8 + 13] ^= 0x01;
  set.push_back({"bad_ihdr_crc", bad_header_crc, kFormat, kMemory});
  std::vector<uint8_t> zero_width = PngSignature();
  const std::vector<uint8_t> zero_ihdr = Chunk("IHDR", IhdrData(0, 3, 8, kRgb, 0));
  zero_width.insert(zero_width.end(), zero_ihdr.begin(), zero_ihdr.end());
  zero_width.insert(zero_width.end(), good.begin() + 33, good.end());
  set.push_back({"zero_width", zero_width, kFormat, kMemory});
  set.push_back({"unknown_critical_before_idat", Insert(good, idat, Chunk("ABCD", {1, 2, 3})),
                 kFormat, kMemory});
  set.push_back(
      {"unknown_critical_after_idat", Insert(good, iend, Chunk("ABCD", {1, 2, 3})), kFormat, kOk});
  std::vector<uint8_t> bad_idat_crc = good;
  bad_idat_crc[iend - 1] ^= 0x80;
  set.push_back({"bad_idat_crc", bad_idat_crc, kFormat, kOk});
  set.push_back(
      {"cut_inside_idat",
       std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 12)),
       kFormat, kOk});
  set.push_back(
      {"missing_iend",
       std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(iend)),
       kFormat, kOk});
  PngImage indexed = MakeImage({kPalette, 8}, false, false, 5);
  std::vector<uint8_t> no_plte = EncodePng(indexed);
  const size_t plte = ChunkOffset(no_plte, "PLTE");
  no_plte.erase(no_plte.begin() + static_cast<std::ptrdiff_t>(plte),
                no_plte.begin() + static_cast<std::ptrdiff_t>(plte + 12 + 3 * 6));
  set.push_back({"indexed_without_plte", no_plte, kFormat, kMemory});

  // Sizes the block cannot take: refused before any block or row buffer is made.
  std::vector<uint8_t> too_wide = PngSignature();
  const std::vector<uint8_t> wide_ihdr = Chunk("IHDR", IhdrData(65536, 1, 8, kGray, 0));
  too_wide.insert(too_wide.end(), wide_ihdr.begin(), wide_ihdr.end());
  too_wide.insert(too_wide.end(), good.begin() + static_cast<std::ptrdiff_t>(idat), good.end());
  set.push_back({"wider_than_65535", too_wide, kMemory, kMemory});
  return set;
}

std::vector<SweepBlock> WriteSweepSet() {
  std::vector<SweepBlock> set;
  uint32_t seed = 11;
  for (unsigned bits : {1u, 4u, 8u, 24u}) {
    for (int32_t width : {1, 7, 33}) {
      set.push_back({std::to_string(bits) + "bit_" + std::to_string(width) + "x3",
                     MakeBlockBytes({bits, width, 3, seed++})});
    }
  }
  set.push_back({"24bit_two_rgbquads", MakeBlockBytes({24, 5, 2, seed++, 2})});
  // Noise does not compress: about 27 KB of image data, four IDAT chunks.
  set.push_back({"24bit_noise_96x96", MakeBlockBytes({24, 96, 96, seed++})});
  return set;
}

}  // namespace kvt::test
