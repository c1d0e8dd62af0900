/*
 * Builds PNG files and single chunks in memory for tests, from plain samples and ready payloads.
 * EncodePng checks the sample count, then appends the signature and one framed chunk after
 * another; FilteredData lays the samples out as rows, whole or by Adam7 pass, and Deflate packs
 * them for a single IDAT. Chunk does the framing for both EncodePng and SkippedChunk, so lengths
 * and CRCs are computed in one place. Nothing is kept between calls, so they can come in any
 * order.
 */
#include "png_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace kvt::test {

unsigned ChannelsOf(uint8_t color_type) {
  switch (color_type) {
    case kRgb:
      return 3;
    case kGrayAlpha:
      return 2;
    case kRgba:
      return 4;
    // Gray and palette images have one sample per pixel; a colour type PNG does not define also
    // ends up here instead of failing.
    default:
      return 1;
  }
}

bool IsPngFormat(uint8_t color_type, uint8_t bit_depth) {
  for (const PngFormat& format : kPngFormats) {
    if (format.color_type == color_type && format.bit_depth == bit_depth) return true;
  }
  return false;
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  // The counter is signed so that it can drop below 0 and end the loop. 0x01020304 goes out as 01
  // 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

std::vector<uint8_t> PngSignature() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}

std::vector<uint8_t> Chunk(const char type[4], const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  // The 12 bytes around the data are length, type and CRC, 4 each.
  out.reserve(12 + data.size());
  PutU32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers type and data but not the length field, so the place where the type starts is
  // kept for the crc32 call below.
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
  PutU32(out, static_cast<uint32_t>(crc));
  return out;
}

std::vector<uint8_t> IhdrData(uint32_t width, uint32_t height, uint8_t bit_depth,
                              uint8_t color_type, uint8_t interlace) {
  std::vector<uint8_t> data;
  data.reserve(13);
  PutU32(data, width);
  PutU32(data, height);
  // Compression method 0 and filter method 0 are the only ones PNG defines; with two 4-byte sizes
  // these five bytes make the 13 of an IHDR.
  data.insert(data.end(), {bit_depth, color_type, 0, 0, interlace});
  return data;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw, int level) {
  // compress2 reads `size` as the room available and writes back the bytes used, so the buffer
  // starts at zlib's worst case and is cut down afterwards.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> IccProfile(const char colour_space[4], uint32_t size) {
  // 132 bytes are the 128-byte header plus the 4-byte tag count; the fixed offsets written below
  // all lie inside that.
  if (size < 132) throw std::invalid_argument("an ICC profile has at least 132 bytes");
  // Written at fixed offsets into the whole profile (tag count 0 at byte 128): growing the
  // vector piecemeal makes GCC 12 at -O2 warn about its own inlined copies.
  std::vector<uint8_t> profile(size, 0);
  const auto put_u32 = [&profile](size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) profile[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  const auto put_text = [&profile](size_t at, const char* text) {
    std::copy(text, text + 4, profile.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put_u32(0, size);
  put_u32(8, 0x02100000);  // version 2.1
  put_text(12, "mntr");
  put_text(16, colour_space);
  put_text(20, "XYZ ");
  put_text(36, "acsp");
  // The D50 white point of the profile connection space.
  put_u32(68, 0x0000F6D6);
  put_u32(72, 0x00010000);
  put_u32(76, 0x0000D32D);
  return profile;
}

std::vector<uint8_t> IccpData(const std::vector<uint8_t>& profile) {
  // The first zero ends the name and the second is the compression method.
  std::vector<uint8_t> data = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  const std::vector<uint8_t> compressed = Deflate(profile, 9);
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data;
}

namespace {

// The bytes of a string literal, without its terminating zero.
template <size_t N>
std::vector<uint8_t> LiteralBytes(const char (&text)[N]) {
  // The length comes from the array type, not from strlen, so zeros inside the literal survive:
  // "Comment\0plain text" gives 18 bytes.
  return std::vector<uint8_t>(text, text + N - 1);
}

}  // namespace

std::vector<uint8_t> SkippedChunk(const std::string& type) {
  std::vector<uint8_t> data;
  if (type == "tEXt") {
    data = LiteralBytes("Comment\0plain text");
  } else if (type == "zTXt") {
    // One zero ends the keyword, the other is compression method 0; the deflated text follows.
    data = LiteralBytes("Comment\0\0");
    const std::vector<uint8_t> text = Deflate(LiteralBytes("compressed text"));
    data.insert(data.end(), text.begin(), text.end());
  } else if (type == "iTXt") {
    // After the keyword's zero come compression flag 0 and method 0, then the language, the
    // translated keyword and the uncompressed text.
    data = LiteralBytes("Title\0\0\0en\0Title\0international text");
  } else if (type == "sPLT") {
    data = LiteralBytes(
        "colours\0\x08"
        "\x10\x20\x30\xff\0\x01");  // one 8-bit entry
  } else if (type == "pCAL") {
    // x0 0, x1 255, linear (equation 0, two parameters), unit "m".
    data = LiteralBytes(
        "depth\0"
        "\0\0\0\0"
        "\0\0\0\xff"
        "\0\x02"
        "m\0"
        "0\0"
        "1");
  } else if (type == "sCAL") {
    // The literal is split because an escape would swallow the digit after it: "\x01" followed
    // directly by 1 would read as \x011, and "\0" followed by 2 as the octal \02.
    data = LiteralBytes(
        "\x01"
        "1.5\0"
        "2.5");  // metres
  } else if (type == "eXIf") {
    data = LiteralBytes(
        "MM\0*"
        "\0\0\0\x08"
        "\0\0");  // big-endian TIFF, no entries
  } else if (type == "iCCP") {
    data = IccpData(IccProfile("RGB ", 132));
  } else {
    throw std::invalid_argument("not a chunk the module skips: " + type);
  }
  return Chunk(type.c_str(), data);
}

std::vector<uint8_t> InsertBytes(std::vector<uint8_t> file, size_t at,
                                 const std::vector<uint8_t>& bytes) {
  // `file` is the function's own copy, so the caller's vector stays as it was. `at` must not
  // exceed the file size; the size itself is allowed and appends.
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  return file;
}

namespace {

// Appends one filtered (filter 0) row of the pixels at columns x0, x0+dx, ... of `row`.
void AppendRow(const PngImage& image, uint32_t row, uint32_t x0, uint32_t dx,
               std::vector<uint8_t>& raw) {
  const unsigned channels = ChannelsOf(image.color_type);
  // Each row starts with its filter type, here 0, and on a fresh byte, which is why the bit
  // accumulator is local to the row.
  raw.push_back(0);
  uint32_t bits = 0;
  uint32_t accumulator = 0;
  for (uint32_t x = x0; x < image.width; x += dx) {
    for (unsigned c = 0; c < channels; ++c) {
      const uint16_t sample =
          image.samples[(static_cast<size_t>(row) * image.width + x) * channels + c];
      if (image.bit_depth == 16) {
        raw.push_back(static_cast<uint8_t>(sample >> 8));
        raw.push_back(static_cast<uint8_t>(sample));
      } else if (image.bit_depth == 8) {
        raw.push_back(static_cast<uint8_t>(sample));
      } else {
        // Earlier samples move up, so the leftmost pixel lands in the high bits. The sample is not
        // masked: one of 2^bit_depth or more would spill into its neighbour.
        accumulator = (accumulator << image.bit_depth) | sample;
        bits += image.bit_depth;
        // Depths 1, 2 and 4 divide 8, so the count hits 8 exactly and no sample straddles two
        // bytes.
        if (bits == 8) {
          raw.push_back(static_cast<uint8_t>(accumulator));
          accumulator = 0;
          bits = 0;
        }
      }
    }
  }
  // A part-filled last byte is padded with zeros on the right: 1-bit samples 1, 0, 1 leave
  // accumulator 5 and bits 3, and 5 << 5 gives 0xA0.
  if (bits) raw.push_back(static_cast<uint8_t>(accumulator << (8 - bits)));
}

// First column and row of an interlace pass, and the steps to its next column and row.
struct Pass {
  uint32_t x0, y0, dx, dy;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

std::vector<uint8_t> FilteredData(const PngImage& image) {
  std::vector<uint8_t> raw;
  if (!image.interlaced) {
    for (uint32_t y = 0; y < image.height; ++y) AppendRow(image, y, 0, 1, raw);
    return raw;
  }
  for (const Pass& pass : kAdam7) {
    // Without this a 4-pixel-wide image would get lone filter bytes for the second pass, which
    // starts at column 4. A pass that starts below the image needs no test, since the row loop
    // does not run.
    if (pass.x0 >= image.width) continue;  // an empty pass has no rows at all
    for (uint32_t y = pass.y0; y < image.height; y += pass.dy) {
      AppendRow(image, y, pass.x0, pass.dx, raw);
    }
  }
  return raw;
}

}  // namespace

std::vector<uint8_t> EncodePng(const PngImage& image) {
  const size_t expected =
      static_cast<size_t>(image.width) * image.height * ChannelsOf(image.color_type);
  // AppendRow indexes the samples without a check, so the count has to match first; a 2 x 3 RGB
  // image needs 18.
  if (image.samples.size() != expected) throw std::runtime_error("sample count does not fit");
  std::vector<uint8_t> file = PngSignature();
  auto append = [&file](const std::vector<uint8_t>& bytes) {
    file.insert(file.end(), bytes.begin(), bytes.end());
  };
  append(Chunk("IHDR", IhdrData(image.width, image.height, image.bit_depth, image.color_type,
                                image.interlaced ? 1 : 0)));
  // The order from here on follows PNG's rules: gAMA goes before PLTE, tRNS and bKGD after PLTE,
  // and all of them before IDAT.
  if (image.gamma) {
    std::vector<uint8_t> data;
    PutU32(data, *image.gamma);
    append(Chunk("gAMA", data));
  }
  for (const std::string& text : image.text_before) {
    // Built from the iterators, not from c_str(), so the zero between keyword and text is kept.
    append(Chunk("tEXt", std::vector<uint8_t>(text.begin(), text.end())));
  }
  if (!image.palette.empty()) append(Chunk("PLTE", image.palette));
  if (!image.trns.empty()) append(Chunk("tRNS", image.trns));
  if (!image.bkgd.empty()) append(Chunk("bKGD", image.bkgd));
  append(Chunk("IDAT", Deflate(FilteredData(image))));
  append(Chunk("IEND", {}));
  return file;
}

}  // namespace kvt::test
