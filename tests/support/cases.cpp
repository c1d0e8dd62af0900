/*
 * Builds the PNG files that the read and the query are tried on, paired with the outcome and
 * blocks expected of each. The image helpers fill a PngImage, which Valid both encodes and hands
 * to the block model, so a file and its expected blocks come from one source. The damage helpers
 * encode a good image, find chunk offsets in the bytes, and cut, flip or splice copies of them.
 * Damaged then pairs such a file with the query's outcome; where the query still succeeds, it must
 * give the header block of the undamaged image.
 */
#include "cases.h"

#include <algorithm>
#include <stdexcept>

#include "block_builder.h"
#include "dib_model.h"
#include "png_builder.h"
#include "png_chunks.h"

namespace kvt::test {
namespace {

constexpr WORD kOk = KVTPNG32_NO_ERROR;
constexpr WORD kFormat = KVTPNG32_FORMAT_ERROR;
constexpr WORD kMemory = KVTPNG32_MEMORY_ERROR;

// A 5 x 3 image of the format with random samples; with `transparency` also tRNS and bKGD
// where the colour type has them, or bKGD and gAMA for the alpha types.
PngImage SmallImage(PngFormat format, bool interlaced, bool transparency, uint32_t seed) {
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
    // At most six colours: depth 1 gives 2 entries, depth 2 gives 4, and depths 4 and 8 give 6,
    // which leaves their palettes shorter than the bit depth allows.
    entries = std::min(top + 1, 6u);
    for (unsigned i = 0; i < 3 * entries; ++i) {
      image.palette.push_back(static_cast<uint8_t>(noise.Next32()));
    }
  }
  // Indices stop at the last palette entry, since a larger one would name a colour the file does
  // not have; other types use the full range of the depth.
  const unsigned limit = format.color_type == kPalette ? entries - 1 : top;
  const unsigned channels = ChannelsOf(format.color_type);
  for (unsigned i = 0; i < image.width * image.height * channels; ++i) {
    image.samples.push_back(static_cast<uint16_t>(noise.Next32() % (limit + 1)));
  }
  if (!transparency) return image;
  if (format.color_type == kGray) {
    // The transparent grey is the first pixel's own value, so at least one pixel matches tRNS and
    // must turn into the background.
    PutU16(image.trns, image.samples[0]);
    PutU16(image.bkgd, static_cast<uint16_t>(top / 2));
  } else if (format.color_type == kRgb) {
    // The same for RGB: the first three samples are the first pixel, so that pixel matches on all
    // three channels. The background differs by channel, 255, 127 and 85 at depth 8, which shows
    // up a swapped channel.
    for (int c = 0; c < 3; ++c) PutU16(image.trns, image.samples[static_cast<size_t>(c)]);
    for (int c = 0; c < 3; ++c) PutU16(image.bkgd, static_cast<uint16_t>(top / (c + 1)));
  } else if (format.color_type == kPalette) {
    // For an indexed image tRNS holds one alpha byte per entry and bKGD a single palette index, so
    // these are plain bytes and not 16-bit values.
    image.trns = {0, 128};
    image.bkgd = {1};
  } else {
    PutU16(image.bkgd, static_cast<uint16_t>(top / 3));
    if (format.color_type == kRgba) {
      PutU16(image.bkgd, static_cast<uint16_t>(top / 2));
      PutU16(image.bkgd, static_cast<uint16_t>(top));
    }
    // The model takes no account of gamma, so the expected block is the same as it would be
    // without it.
    image.gamma = 45455;
  }
  return image;
}

// An 11 x 6 image: indexed with a full palette and tRNS, the alpha types over a bKGD.
PngImage LargerImage(uint8_t color_type, uint8_t bit_depth, bool interlaced) {
  PngImage image;
  image.width = 11;
  image.height = 6;
  image.color_type = color_type;
  image.bit_depth = bit_depth;
  image.interlaced = interlaced;
  const uint32_t max = (1u << bit_depth) - 1;
  const unsigned channels = ChannelsOf(color_type);
  for (uint32_t i = 0; i < image.width * image.height * channels; ++i) {
    // The product wraps at 32 bits, which scatters the samples without a random source; at depth 2
    // they begin 0, 3, 2.
    image.samples.push_back(static_cast<uint16_t>((i * 2654435761u >> 7) & max));
  }
  if (color_type == kPalette) {
    // Three bytes for each of the 2^depth entries, 48 at depth 4, all the same shade. The samples
    // are then cut to 0 or 1, the two entries that tRNS covers.
    image.palette.assign(3u << bit_depth, 0x5A);
    image.trns = {0, 128};
    for (uint16_t& s : image.samples) s = static_cast<uint16_t>(s & 1);
  }
  if (color_type == kRgba || color_type == kGrayAlpha) {
    // These background values need a 16-bit image, as both alpha rows in the table of larger
    // images are; at depth 8 they would lie above the largest sample.
    PutU16(image.bkgd, 0x1234);
    if (color_type == kRgba) {
      PutU16(image.bkgd, 0x5678);
      PutU16(image.bkgd, 0x9ABC);
    }
  }
  return image;
}

// The expected blocks are worked out from the image and not from the encoded bytes, so a caller
// may splice skipped chunks into the bytes afterwards and keep the expectations.
FileCase Valid(const std::string& name, const PngImage& image) {
  return {name, EncodePng(image), kOk, kOk, ExpectedBlock(image), ExpectedHeaderBlock(image)};
}

// A damaged file: the query succeeds (with the base image's header block) or fails.
FileCase Damaged(const std::string& name, std::vector<uint8_t> bytes, WORD query,
                 const PngImage& base) {
  // The read is expected to end in a format error and to give no block; a case that fails
  // otherwise has to overwrite read_outcome, as the too-wide image does.
  return {name,    std::move(bytes),
          kFormat, query,
          {},      query == kOk ? ExpectedHeaderBlock(base) : std::vector<uint8_t>{}};
}

// Keeps the first `size` bytes. The size must not exceed the file's, because resize would then pad
// with zeros instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> file, size_t size) {
  file.resize(size);
  return file;
}

// Inverts the bits set in `bits` of one byte, in a copy; an offset past the end throws, so a wrong
// offset cannot pass as an undamaged file.
std::vector<uint8_t> Flip(std::vector<uint8_t> file, size_t at, uint8_t bits = 0x01) {
  file.at(at) ^= bits;
  return file;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A 7 x 5 truecolour image with a text chunk ahead of the image data.
PngImage TruecolourWithText() {
  PngImage image;
  image.width = 7;
  image.height = 5;
  image.color_type = kRgb;
  for (uint32_t i = 0; i < 7 * 5 * 3; ++i) image.samples.push_back(static_cast<uint16_t>(i * 7));
  // The length is given because the keyword ends in a null byte, where a plain literal would stop:
  // 7 letters, the null and 23 characters make 31.
  image.text_before = {std::string("Comment\0ahead of the image data", 31)};
  return image;
}

// TruecolourWithText damaged and cut in every region.
void AddDamagedTruecolour(std::vector<FileCase>& cases) {
  const PngImage image = TruecolourWithText();
  const std::vector<uint8_t> good = EncodePng(image);
  const size_t text = ChunkOffset(good, "tEXt");
  const size_t idat = ChunkOffset(good, "IDAT");
  const size_t iend = ChunkOffset(good, "IEND");
  // 33 is the 8-byte signature plus IHDR's length, type, 13 data bytes and CRC (4 + 4 + 13 + 4).
  // The fixed offsets below rely on it.
  if (text != 33) throw std::logic_error("the text chunk follows IHDR");

  std::vector<uint8_t> bad_data = good;  // deflate data damaged, CRC made right again
  // 8 skips the chunk's length and type, and 2 more the zlib header, so the damage falls in the
  // deflate stream itself.
  bad_data[idat + 8 + 2] ^= 0xFF;
  bad_data[idat + 8 + 3] ^= 0xFF;
  // The data runs up to the four CRC bytes before IEND, which holds while the file has a single
  // IDAT with IEND right behind it. The rebuilt chunk has the same length, so it can be copied
  // over the old one in place.
  const std::vector<uint8_t> damaged_idat =
      Chunk("IDAT", std::vector<uint8_t>(bad_data.begin() + static_cast<std::ptrdiff_t>(idat + 8),
                                         bad_data.begin() + static_cast<std::ptrdiff_t>(iend - 4)));
  std::copy(damaged_idat.begin(), damaged_idat.end(),
            bad_data.begin() + static_cast<std::ptrdiff_t>(idat));
  // Image data for two rows of five.
  const std::vector<uint8_t> short_data =
      Concat({Cut(good, idat), Chunk("IDAT", Deflate(std::vector<uint8_t>(2 * (1 + 21), 0))),
              Chunk("IEND", {})});
  // A capital first letter marks a chunk as critical in PNG, so a reader that does not know it may
  // not skip it.
  const std::vector<uint8_t> unknown_critical = Chunk("QUIT", {1, 2, 3});
  // Swaps in a new IHDR with a matching CRC and keeps everything from byte 33 on, so the size is
  // the only thing wrong.
  auto header = [&good](uint32_t width, uint32_t height) {
    return Concat({Cut(good, 8), Chunk("IHDR", IhdrData(width, height, 8, kRgb, 0)),
                   std::vector<uint8_t>(good.begin() + 33, good.end())});
  };
  // The query outcome turns on where the damage lies. IHDR's CRC is bytes 29 to 32, so flipping
  // byte 30 is met early and refused. A cut at idat + 6 leaves half the IDAT type, too little to
  // recognise the image data, while one at idat + 18 leaves the type and ten data bytes, and the
  // query succeeds.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    WORD query;
  } damaged[] = {
      {"empty file", {}, kMemory},
      {"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, kMemory},
      {"bad signature", Flip(good, 1), kMemory},
      {"zero width", header(0, 5), kMemory},
      {"zero height", header(7, 0), kMemory},
      {"bad IHDR CRC", Flip(good, 30), kMemory},
      {"bad IDAT CRC", Flip(good, iend - 2), kOk},
      {"damaged image data", bad_data, kOk},
      {"too little image data", short_data, kOk},
      {"cut in the signature", Cut(good, 5), kMemory},
      {"cut in IHDR", Cut(good, 20), kMemory},
      {"cut in a chunk ahead of the image data", Cut(good, text + 15), kMemory},
      {"cut in the IDAT chunk's type", Cut(good, idat + 6), kMemory},
      {"cut in the image data", Cut(good, idat + 8 + 10), kOk},
      {"cut in the IDAT CRC", Cut(good, iend - 2), kOk},
      {"cut in IEND", Cut(good, iend + 6), kOk},
      {"no IEND", Cut(good, iend), kOk},
      {"unknown critical chunk ahead of the image data", InsertBytes(good, text, unknown_critical),
       kMemory},
      {"unknown critical chunk after the image data", InsertBytes(good, iend, unknown_critical),
       kOk},
  };
  for (const auto& c : damaged) cases.push_back(Damaged(c.name, c.bytes, c.query, image));
}

// A 5 x 3 truecolour file with a text chunk, failing in other ways.
void AddDamagedSmall(std::vector<FileCase>& cases) {
  PngImage base = SmallImage({kRgb, 8}, false, false, 99);
  base.text_before = {std::string("Comment\0text", 12)};
  const std::vector<uint8_t> good = EncodePng(base);
  const size_t idat = ChunkOffset(good, "IDAT");
  const size_t iend = ChunkOffset(good, "IEND");
  const std::vector<uint8_t> critical = Chunk("ABCD", {1, 2, 3});
  const std::vector<uint8_t> tail(good.begin() + static_cast<std::ptrdiff_t>(idat), good.end());

  PngImage indexed = SmallImage({kPalette, 8}, false, false, 5);
  const std::vector<uint8_t> with_plte = EncodePng(indexed);
  const size_t plte = ChunkOffset(with_plte, "PLTE");
  std::vector<uint8_t> no_plte = with_plte;
  // Removes the whole PLTE chunk: 12 bytes of length, type and CRC, and 18 of data. The 18 depends
  // on SmallImage making six entries at depth 8.
  no_plte.erase(no_plte.begin() + static_cast<std::ptrdiff_t>(plte),
                no_plte.begin() + static_cast<std::ptrdiff_t>(plte + 12 + 3 * 6));

  cases.push_back(
      Damaged("GIF signature", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, kMemory, base));
  cases.push_back(Damaged("bad IHDR CRC after IHDR's data", Flip(good, 8 + 8 + 13), kMemory, base));
  cases.push_back(Damaged("zero width, five rows of data",
                          Concat({PngSignature(), Chunk("IHDR", IhdrData(0, 3, 8, kRgb, 0)),
                                  std::vector<uint8_t>(good.begin() + 33, good.end())}),
                          kMemory, base));
  cases.push_back(Damaged("unknown critical chunk just before IDAT",
                          InsertBytes(good, idat, critical), kMemory, base));
  cases.push_back(Damaged("unknown critical chunk just before IEND",
                          InsertBytes(good, iend, critical), kOk, base));
  // The top bit of the very last CRC byte, which a check of only part of the CRC would miss.
  cases.push_back(Damaged("bad IDAT CRC in its last byte", Flip(good, iend - 1, 0x80), kOk, base));
  cases.push_back(
      Damaged("cut after the IDAT chunk's first four data bytes", Cut(good, idat + 12), kOk, base));
  cases.push_back(Damaged("cut right before IEND", Cut(good, iend), kOk, base));
  cases.push_back(Damaged("indexed without PLTE", no_plte, kMemory, base));
  // Offset 8 is right behind the signature, where PNG allows nothing but IHDR, so even a chunk
  // that is skipped elsewhere is refused here.
  cases.push_back(Damaged("a skipped chunk ahead of IHDR",
                          InsertBytes(good, 8, SkippedChunk("zTXt")), kMemory, base));
  // A size the block cannot take: refused before any block or row buffer is made.
  FileCase wide =
      Damaged("wider than 65535",
              Concat({PngSignature(), Chunk("IHDR", IhdrData(65536, 1, 8, kGray, 0)), tail}),
              kMemory, base);
  // Here the read also reports a memory error, so the format error set by Damaged is replaced. The
  // image data spliced in belongs to a 5 x 3 image, which does not matter as the width is refused
  // first.
  wide.read_outcome = kMemory;
  cases.push_back(wide);
}

}  // namespace

std::vector<FileCase> ImageCases() {
  std::vector<FileCase> cases;
  // The seed advances with each small image, so adding or reordering formats changes the random
  // contents of the cases that follow.
  uint32_t seed = 7;
  for (const PngFormat& format : kPngFormats) {
    for (bool interlaced : {false, true}) {
      for (bool transparency : {false, true}) {
        const std::string name = "type" + std::to_string(format.color_type) + "_depth" +
                                 std::to_string(format.bit_depth) +
                                 (interlaced ? "_adam7" : "_plain") + (transparency ? "_trns" : "");
        cases.push_back(Valid(name, SmallImage(format, interlaced, transparency, seed++)));
      }
    }
  }
  const struct {
    const char* name;
    uint8_t color_type, bit_depth;
    bool interlaced;
  } larger[] = {
      {"11x6 grey 2, interlaced", kGray, 2, true},
      {"11x6 grey 16", kGray, 16, false},
      {"11x6 grey alpha 16, bKGD", kGrayAlpha, 16, false},
      {"11x6 indexed 4, tRNS, interlaced", kPalette, 4, true},
      {"11x6 truecolour 8", kRgb, 8, false},
      {"11x6 truecolour alpha 16, bKGD, interlaced", kRgba, 16, true},
  };
  for (const auto& l : larger) {
    cases.push_back(Valid(l.name, LargerImage(l.color_type, l.bit_depth, l.interlaced)));
  }

  cases.push_back(Valid("7x5 truecolour, text ahead of the image data", TruecolourWithText()));

  PngImage text = SmallImage({kRgb, 8}, false, false, 99);
  text.text_before = {std::string("Comment\0text", 12)};
  FileCase skipped = Valid("text chunks skipped", text);
  // The start of zTXt data: the keyword "k", its null terminator and compression method 0. The
  // compressed text follows, 3000 bytes once inflated.
  std::vector<uint8_t> ztxt = {'k', 0, 0};
  const std::vector<uint8_t> compressed = Deflate(std::vector<uint8_t>(3000, 'z'));
  ztxt.insert(ztxt.end(), compressed.begin(), compressed.end());
  // Placed after the image data, while the profile below goes in just before it, so skipping is
  // tried on both sides.
  skipped.bytes =
      InsertBytes(skipped.bytes, ChunkOffset(skipped.bytes, "IEND"), Chunk("zTXt", ztxt));
  cases.push_back(skipped);
  FileCase profile = Valid("a profile skipped", text);
  profile.bytes =
      InsertBytes(profile.bytes, ChunkOffset(profile.bytes, "IDAT"), SkippedChunk("iCCP"));
  cases.push_back(profile);
  return cases;
}

std::vector<FileCase> DamagedFileCases() {
  std::vector<FileCase> cases;
  AddDamagedTruecolour(cases);
  AddDamagedSmall(cases);
  return cases;
}

}  // namespace kvt::test
