/*
 * Decodes a PNG file into the same PngImage description that EncodePng takes, so images can be
 * compared sample by sample. DecodePng gathers header, payloads and IDAT data from WalkChunks,
 * works out how many bytes the passes must hold, inflates them and then handles one pass at a
 * time: Unfilter restores its bytes in place and SampleAt unpacks them into their final positions.
 * A plain image runs through the same loop as a single pass.
 */
#include "png_decoder.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "png_chunks.h"

namespace kvt::test {
namespace {

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 4 > bytes.size()) throw std::runtime_error("file ends inside a field");
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b; the order of the tests
// matters for that. For a 10, b 20, c 12, p is 18 and the distances are 8, 2 and 6, so b is
// chosen.
int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

uint16_t SampleAt(const uint8_t* row, size_t index, uint8_t bit_depth) {
  if (bit_depth == 16) return static_cast<uint16_t>(row[2 * index] << 8 | row[2 * index + 1]);
  if (bit_depth == 8) return row[index];
  // Samples fill a byte from its high bits. At 2 bits, index 5 starts at bit 10: byte 1, shift 8 -
  // 2 - 2 = 4, mask 3.
  const size_t bit = index * bit_depth;
  const unsigned shift = 8 - bit_depth - static_cast<unsigned>(bit % 8);
  return static_cast<uint16_t>((row[bit / 8] >> shift) & ((1u << bit_depth) - 1));
}

struct Pass {
  uint32_t x0, y0, dx, dy;
};
// The identity pass, which lets plain images share the loop with interlaced ones.
constexpr Pass kWhole[1] = {{0, 0, 1, 1}};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

}  // namespace

// Undoes the filters of `rows` rows of `row_bytes` bytes (plus the filter byte) at `data`.
void Unfilter(uint8_t* data, uint32_t rows, size_t row_bytes, size_t bpp) {
  // The row above the first counts as zeros. Since this starts afresh on each call, an interlaced
  // image needs one call per pass.
  const uint8_t* previous = nullptr;
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* line = data + y * (row_bytes + 1);
    const uint8_t filter = line[0];
    uint8_t* row = line + 1;
    for (size_t i = 0; i < row_bytes; ++i) {
      // a, b and c are the bytes to the left, above and above left. They must already be restored,
      // so rows run downwards and bytes left to right.
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = previous ? previous[i] : 0;
      const int c = previous && i >= bpp ? previous[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 0:
          predictor = 0;
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          // The sum is taken in int, so 255 + 255 does not wrap before the halving.
          predictor = (a + b) / 2;
          break;
        case 4:
          predictor = Paeth(a, b, c);
          break;
        default:
          throw std::runtime_error("unknown filter type");
      }
      // Addition is modulo 256: 200 + 100 is stored as 44.
      row[i] = static_cast<uint8_t>(row[i] + predictor);
    }
    previous = row;
  }
}

PngImage DecodePng(const std::vector<uint8_t>& file) {
  PngImage image;
  std::vector<uint8_t> compressed;
  bool have_header = false;
  for (const PngChunk& chunk : WalkChunks(file.data(), file.size(), nullptr)) {
    const std::vector<uint8_t>& data = chunk.data;
    if (chunk.type == "IHDR") {
      image.width = U32At(data, 0);
      image.height = U32At(data, 4);
      image.bit_depth = data.at(8);
      image.color_type = data.at(9);
      image.interlaced = data.at(12) == 1;
      have_header = true;
    } else if (chunk.type == "PLTE") {
      image.palette = data;
    } else if (chunk.type == "tRNS") {
      image.trns = data;
    } else if (chunk.type == "bKGD") {
      image.bkgd = data;
    } else if (chunk.type == "gAMA" && data.size() == 4) {
      image.gamma = U32At(data, 0);
    } else if (chunk.type == "IDAT") {
      compressed.insert(compressed.end(), data.begin(), data.end());
    } else if (chunk.type == "IEND") {
      break;
    }
  }
  if (!have_header) throw std::runtime_error("no IHDR");

  const unsigned channels = ChannelsOf(image.color_type);
  const unsigned pixel_bits = channels * image.bit_depth;
  // Filters look back whole bytes: 1 for pixels under 8 bits, 6 for 16-bit RGB.
  const size_t bpp = pixel_bits < 8 ? 1 : pixel_bits / 8;
  const Pass* passes = image.interlaced ? kAdam7 : kWhole;
  const int pass_count = image.interlaced ? 7 : 1;

  auto pass_size = [&image](const Pass& pass, uint32_t& width, uint32_t& height) {
    // Rounds up the number of columns the pass hits: with width 10, x0 2 and dx 4 it is 11 / 4 =
    // 2, columns 2 and 6. The comparison first keeps the unsigned subtraction from wrapping.
    width = image.width > pass.x0 ? (image.width - pass.x0 + pass.dx - 1) / pass.dx : 0;
    height = image.height > pass.y0 ? (image.height - pass.y0 + pass.dy - 1) / pass.dy : 0;
  };
  size_t expected = 0;
  for (int p = 0; p < pass_count; ++p) {
    uint32_t width, height;
    pass_size(passes[p], width, height);
    // An empty pass stores nothing, not even filter bytes. Otherwise a row is one filter byte plus
    // its bits rounded up: 10 pixels of 1 bit take 1 + 2 bytes.
    if (width && height) expected += height * (1 + (size_t{width} * pixel_bits + 7) / 8);
  }
  // A stream that stops right after the image data without its end is taken as it is.
  std::vector<uint8_t> raw = InflateUpTo(compressed, expected + 1, nullptr);
  if (raw.size() != expected) {
    throw std::runtime_error("image data does not inflate to the expected size");
  }

  image.samples.assign(size_t{image.width} * image.height * channels, 0);
  size_t offset = 0;
  for (int p = 0; p < pass_count; ++p) {
    const Pass& pass = passes[p];
    uint32_t width, height;
    pass_size(pass, width, height);
    if (!width || !height) continue;
    const size_t row_bytes = (size_t{width} * pixel_bits + 7) / 8;
    Unfilter(raw.data() + offset, height, row_bytes, bpp);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = raw.data() + offset + y * (row_bytes + 1) + 1;
      for (uint32_t x = 0; x < width; ++x) {
        const size_t target =
            (size_t{pass.y0 + y * pass.dy} * image.width + pass.x0 + x * pass.dx) * channels;
        for (unsigned c = 0; c < channels; ++c) {
          image.samples[target + c] = SampleAt(row, size_t{x} * channels + c, image.bit_depth);
        }
      }
    }
    // The next pass follows directly; this advance must match the sum that made `expected`.
    offset += height * (row_bytes + 1);
  }
  return image;
}

}  // namespace kvt::test
