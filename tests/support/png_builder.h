// png_builder.h: a small, independent PNG encoder for exact test fixtures.
//
// It shares no code with the module: images are given as samples, packed here by the PNG
// rules, filtered with filter 0 (none), deflated with zlib and framed into chunks with
// their CRCs.  Adam7 interlacing is done here too, so that an interlaced file and its
// non-interlaced twin hold the very same image.
#ifndef KVTPNG32_TESTS_SUPPORT_PNG_BUILDER_H
#define KVTPNG32_TESTS_SUPPORT_PNG_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvt::test {

// PNG colour types.
enum : uint8_t { kGray = 0, kRgb = 2, kPalette = 3, kGrayAlpha = 4, kRgba = 6 };

// Channels per pixel of a colour type.
unsigned ChannelsOf(uint8_t color_type);

// Every colour type and bit depth that PNG allows.
struct PngFormat {
  uint8_t color_type;
  uint8_t bit_depth;
};
inline constexpr PngFormat kPngFormats[] = {
    {kGray, 1},    {kGray, 2},      {kGray, 4},       {kGray, 8},    {kGray, 16},
    {kRgb, 8},     {kRgb, 16},      {kPalette, 1},    {kPalette, 2}, {kPalette, 4},
    {kPalette, 8}, {kGrayAlpha, 8}, {kGrayAlpha, 16}, {kRgba, 8},    {kRgba, 16}};

// Whether PNG allows the bit depth with the colour type.
bool IsPngFormat(uint8_t color_type, uint8_t bit_depth);

struct PngImage {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t bit_depth = 8;
  uint8_t color_type = kGray;
  bool interlaced = false;
  // Samples, row by row from the top, ChannelsOf(color_type) per pixel; each sample below
  // 2^bit_depth.
  std::vector<uint16_t> samples;         // EncodePng refuses a count that does not fit
  std::vector<uint8_t> palette;          // PLTE triplets
  std::vector<uint8_t> trns;             // tRNS payload, as stored
  std::vector<uint8_t> bkgd;             // bKGD payload, as stored
  std::optional<uint32_t> gamma;         // gAMA, in 1/100000
  std::vector<std::string> text_before;  // tEXt chunks before IDAT ("key\0value" payloads)
};

// The whole file.
std::vector<uint8_t> EncodePng(const PngImage& image);

// One chunk: length, type, data, CRC.
std::vector<uint8_t> Chunk(const char type[4], const std::vector<uint8_t>& data);

// The 8-byte signature.
std::vector<uint8_t> PngSignature();

// Big-endian helpers for hand-made chunks.
void PutU32(std::vector<uint8_t>& out, uint32_t value);
void PutU16(std::vector<uint8_t>& out, uint16_t value);

// The IHDR payload.
std::vector<uint8_t> IhdrData(uint32_t width, uint32_t height, uint8_t bit_depth,
                              uint8_t color_type, uint8_t interlace);

// zlib stream of `raw` at the given level.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw, int level = 6);

// An ICC profile of `size` bytes (at least 132): a header that libpng accepts for
// `colour_space` ("RGB " or "GRAY"), an empty tag table, zeros after it.
std::vector<uint8_t> IccProfile(const char colour_space[4], uint32_t size);

// The iCCP payload for `profile`: a name, compression method 0, the deflated profile.
std::vector<uint8_t> IccpData(const std::vector<uint8_t>& profile);

// A small well-formed chunk of one of the ancillary types that the module skips unread:
// tEXt, zTXt, iTXt, sPLT, pCAL, sCAL, eXIf or iCCP.  Throws for any other type.
std::vector<uint8_t> SkippedChunk(const std::string& type);

// `file` with `bytes` inserted at offset `at`.
std::vector<uint8_t> InsertBytes(std::vector<uint8_t> file, size_t at,
                                 const std::vector<uint8_t>& bytes);

}  // namespace kvt::test

#endif
