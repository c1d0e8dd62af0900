/*
 * Works out by plain arithmetic what a conversion between PNG images and DIB blocks must give.
 * From an image, Header writes the header and colour table, and ExpectedBlock appends the rows,
 * asking PixelOf for each pixel after transparency has been applied. From a block, ExpectedRows
 * and ExpectedPalette undo the row order, padding and blue-first colour order, and ExpectedImage
 * unpacks their results into samples. The two directions share the layout formulas but no state.
 */
#include "dib_model.h"

#include <cstring>
#include <stdexcept>

#include "blocks.h"
#include "dib_layout.h"

namespace kvt::test {
namespace {

struct Rgb {
  uint8_t red, green, blue;
};

// `index` counts 16-bit values, high byte first as PNG stores them: index 1 reads bytes 2 and 3. A
// payload that ends before the second byte throws, so a badly built test image is noticed.
uint16_t U16At(const std::vector<uint8_t>& payload, size_t index) {
  if (2 * index + 1 >= payload.size()) throw std::runtime_error("short tRNS or bKGD payload");
  return static_cast<uint16_t>(payload[2 * index] << 8 | payload[2 * index + 1]);
}

// `depth` is the bits of a whole pixel, not of a sample. 2-bit pixels widen to 4, and anything
// above 8 becomes 24, including 16-bit grey and 8-bit grey with alpha (2 * 8 = 16).
unsigned BitCountOf(unsigned depth) {
  if (depth == 1) return 1;
  if (depth <= 4) return 4;
  if (depth <= 8) return 8;
  return 24;
}

unsigned DepthOf(const PngImage& image) {
  return ChannelsOf(image.color_type) * image.bit_depth;
}

std::vector<Rgb> ColorTable(const PngImage& image, unsigned bit_count) {
  if (bit_count == 24) return {};
  // Starts all black, so slots without a colour stay black: a 2-bit palette of 4 entries leaves 12
  // of the 16 unused.
  std::vector<Rgb> table(size_t{1} << bit_count, Rgb{0, 0, 0});
  const unsigned depth = DepthOf(image);
  // The palette is tried first, so a 1-bit indexed image keeps its own two colours instead of
  // black and white.
  if (!image.palette.empty()) {
    for (size_t i = 0; i < table.size() && 3 * i + 2 < image.palette.size(); ++i) {
      table[i] = {image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2]};
    }
  } else if (depth == 1) {
    table[1] = {255, 255, 255};
  } else {
    // The ramp spans the file's depth and not the table's: 2-bit grey fills entries 0 to 3 with 0,
    // 85, 170 and 255, and the other 12 stay black.
    const unsigned top = (1u << depth) - 1;
    for (unsigned i = 0; i <= top; ++i) {
      const auto level = static_cast<uint8_t>(i * 255 / top);
      table[i] = {level, level, level};
    }
  }
  return table;
}

std::vector<uint8_t> Header(const PngImage& image, bool with_pixels) {
  const unsigned bit_count = BitCountOf(DepthOf(image));
  const auto stride = static_cast<uint32_t>(StrideOf(bit_count, image.width));
  const uint32_t colors = bit_count == 24 ? 0 : 1u << bit_count;
  std::vector<uint8_t> out;
  // Fields are written byte by byte, low byte first, so the result does not depend on how the
  // compiler lays out a structure.
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&out](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  put32(40);
  put32(image.width);
  put32(image.height);
  put16(1);
  put16(static_cast<uint16_t>(bit_count));
  put32(0);
  // Counts padded rows: 5 x 3 at 24 bits has a stride of 16, so 48 bytes. The header-only block
  // has 0 here.
  put32(with_pixels ? stride * image.height : 0);
  put32(0);
  put32(0);
  put32(colors);
  put32(colors);
  for (const Rgb& entry : ColorTable(image, bit_count)) {
    out.insert(out.end(), {entry.blue, entry.green, entry.red, 0});
  }
  return out;
}

// The pixel at (x, y) as the block stores it: an index or grey value up to 8 bits, else
// blue, green, red.
Rgb PixelOf(const PngImage& image, uint32_t x, uint32_t y, uint8_t& value) {
  const unsigned channels = ChannelsOf(image.color_type);
  const uint16_t* s = &image.samples[(size_t{y} * image.width + x) * channels];
  const uint32_t max = (1u << image.bit_depth) - 1;
  const bool has_bkgd = !image.bkgd.empty();
  const bool has_trns = !image.trns.empty();
  // Drops the low byte at 16 bits without rounding, and is applied last, so compositing and tRNS
  // matching see full samples.
  auto to8 = [&image](uint32_t v) {
    return static_cast<uint8_t>(image.bit_depth == 16 ? v >> 8 : v);
  };
  switch (image.color_type) {
    // The index is stored unchanged, so tRNS and bKGD have no effect on an indexed image's pixels.
    case kPalette:
      value = static_cast<uint8_t>(s[0]);
      return {};
    case kGray:
    case kGrayAlpha: {
      const uint32_t bg = has_bkgd ? U16At(image.bkgd, 0) : 0;
      uint32_t g = s[0];
      if (image.color_type == kGrayAlpha) g = Composite(s[0], s[1], bg, max);
      // The match is on the whole sample: at 16 bits 0x1235 does not match a tRNS of 0x1234,
      // though both end up as 0x12.
      if (image.color_type == kGray && has_trns && s[0] == U16At(image.trns, 0)) g = bg;
      // Up to 8 bits the grey, or the background that replaced it, is itself the index into the
      // grey ramp.
      if (DepthOf(image) <= 8) {
        value = static_cast<uint8_t>(g);
        return {};
      }
      return {to8(g), to8(g), to8(g)};
    }
    default: {
      uint32_t bg[3] = {0, 0, 0};
      if (has_bkgd) {
        for (size_t c = 0; c < 3; ++c) bg[c] = U16At(image.bkgd, c);
      }
      uint32_t out[3] = {s[0], s[1], s[2]};
      if (image.color_type == kRgba) {
        for (size_t c = 0; c < 3; ++c) out[c] = Composite(s[c], s[3], bg[c], max);
      } else if (has_trns && s[0] == U16At(image.trns, 0) && s[1] == U16At(image.trns, 1) &&
                 s[2] == U16At(image.trns, 2)) {
        for (size_t c = 0; c < 3; ++c) out[c] = bg[c];
      }
      return {to8(out[0]), to8(out[1]), to8(out[2])};
    }
  }
}

}  // namespace

uint32_t Composite(uint32_t fg, uint32_t alpha, uint32_t bg, uint32_t max) {
  // Needs alpha <= max, or the subtraction wraps. Adding half the divisor rounds to nearest: 200
  // over 100 at alpha 127 of 255 is 38200 / 255 = 149.8, giving 150. 64 bits are needed because
  // twice a 16-bit product overflows 32.
  const uint64_t sum = uint64_t{fg} * alpha + uint64_t{bg} * (max - alpha);
  return static_cast<uint32_t>((2 * sum + max) / (2 * uint64_t{max}));
}

std::vector<uint8_t> ExpectedHeaderBlock(const PngImage& image) {
  return Header(image, false);
}

std::vector<uint8_t> ExpectedBlock(const PngImage& image) {
  std::vector<uint8_t> block = Header(image, true);
  const unsigned bit_count = BitCountOf(DepthOf(image));
  const size_t stride = StrideOf(bit_count, image.width);
  const size_t pixels_at = block.size();
  // The zeros become the row padding, and the packing of 1-bit and 4-bit pixels below relies on
  // them because it only sets bits.
  block.resize(pixels_at + stride * image.height, 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    uint8_t* row = block.data() + pixels_at + stride * (image.height - 1 - y);
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t value = 0;
      const Rgb rgb = PixelOf(image, x, y, value);
      if (bit_count == 24) {
        row[3 * x] = rgb.blue;
        row[3 * x + 1] = rgb.green;
        row[3 * x + 2] = rgb.red;
      } else if (bit_count == 8) {
        row[x] = value;
      } else {
        const size_t bit = size_t{x} * bit_count;
        // The leftmost pixel takes the highest bits: at 4 bits, pixel 0 is shifted by 4 and pixel
        // 1 by 0 within the same byte.
        row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | value << (8 - bit_count - bit % 8));
      }
    }
  }
  return block;
}

std::vector<std::vector<uint8_t>> ExpectedRows(const std::vector<uint8_t>& block) {
  const BITMAPINFOHEADER h = HeaderOf(block);
  // Width and height must not be negative: converted to size_t they would become huge.
  const size_t width = static_cast<size_t>(h.biWidth);
  const size_t height = static_cast<size_t>(h.biHeight);
  const size_t stride = StrideOf(h.biBitCount, width);
  const size_t row_bytes = PackedRowBytes(h.biBitCount, width);
  std::vector<std::vector<uint8_t>> rows;
  for (size_t r = 0; r < height; ++r) {
    const uint8_t* stored = &block.at(PixelsOffsetOf(h) + stride * (height - 1 - r));
    std::vector<uint8_t> row(stored, stored + row_bytes);
    if (h.biBitCount == 24) {
      for (size_t x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<uint8_t> ExpectedPalette(const std::vector<uint8_t>& block) {
  const BITMAPINFOHEADER h = HeaderOf(block);
  std::vector<uint8_t> palette;
  // Takes the table to start at byte 40 and to hold all 2^bits entries, whatever biClrUsed says; a
  // block too short for that throws.
  for (size_t i = 0; i < TableEntriesOf(h.biBitCount); ++i) {
    const uint8_t* quad = &block.at(kInfoHeaderBytes + 4 * i);
    palette.insert(palette.end(), {quad[2], quad[1], quad[0]});
  }
  return palette;
}

PngImage ExpectedImage(const std::vector<uint8_t>& block) {
  const BITMAPINFOHEADER h = HeaderOf(block);
  const unsigned bits = h.biBitCount;
  PngImage image;
  image.width = static_cast<uint32_t>(h.biWidth);
  image.height = static_cast<uint32_t>(h.biHeight);
  image.bit_depth = static_cast<uint8_t>(bits == 24 ? 8 : bits);
  image.color_type = bits == 24 ? kRgb : kPalette;
  image.palette = ExpectedPalette(block);
  for (const std::vector<uint8_t>& row : ExpectedRows(block)) {
    if (bits == 24) {
      image.samples.insert(image.samples.end(), row.begin(), row.end());
      continue;
    }
    for (uint32_t x = 0; x < image.width; ++x) {
      const size_t bit = size_t{x} * bits;
      // The reverse of the packing in ExpectedBlock: at 4 bits the byte 0xAB gives 10 with shift
      // 4, then 11 with shift 0.
      const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
      image.samples.push_back(static_cast<uint16_t>((row[bit / 8] >> shift) & ((1u << bits) - 1)));
    }
  }
  return image;
}

}  // namespace kvt::test
