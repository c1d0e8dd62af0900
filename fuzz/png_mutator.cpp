// A PNG-aware mutator for the read and query targets.
//
// libFuzzer's own mutations break a chunk's CRC almost every time, and libpng refuses a
// critical chunk with a bad CRC before it looks at a byte of it, so plain mutation rarely
// gets past IHDR.  This mutator parses the input into chunks, mutates at the level of
// chunks (their data, their order, new chunks, a new header with image data to match) or
// of the inflated image data (so that filters and pixels change, not the zlib stream),
// and writes the chunks back with correct CRCs.  A few mutations in every hundred are
// left to libFuzzer's byte-level mutator, and a few keep a wrong CRC or length, so the
// damaged paths stay covered.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "png_builder.h"
#include "png_chunks.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kLargestInflatedData = 1 << 20;

struct Chunk {
  std::string type;  // 4 bytes
  std::vector<uint8_t> data;
  bool bad_crc = false;
  bool bad_length = false;
};

struct Png {
  std::vector<Chunk> chunks;
  std::vector<uint8_t> tail;  // bytes after the last whole chunk
};

using Random = std::minstd_rand;

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool Parse(const uint8_t* data, size_t size, Png* png) {
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return false;
  size_t end = 0;
  for (kvt::test::PngChunk& walked : kvt::test::WalkChunks(data, size, &end)) {
    Chunk chunk;
    chunk.type = std::move(walked.type);
    chunk.data = std::move(walked.data);
    chunk.bad_crc = !walked.crc_ok;
    png->chunks.push_back(std::move(chunk));
  }
  png->tail.assign(data + end, data + size);
  return true;
}

std::vector<uint8_t> Serialize(const Png& png) {
  std::vector<uint8_t> out = kvt::test::PngSignature();
  for (const Chunk& chunk : png.chunks) {
    std::vector<uint8_t> framed = kvt::test::Chunk(chunk.type.c_str(), chunk.data);
    if (chunk.bad_length) framed[3] ^= 1;
    if (chunk.bad_crc) {
      for (size_t i = framed.size() - 4; i < framed.size(); ++i) framed[i] ^= 0xFF;
    }
    out.insert(out.end(), framed.begin(), framed.end());
  }
  out.insert(out.end(), png.tail.begin(), png.tail.end());
  return out;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw, int level) {
  try {
    return kvt::test::Deflate(raw, level);
  } catch (const std::exception&) {
    return {};
  }
}

// As much of the zlib stream as inflates, up to a limit.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& compressed) {
  return kvt::test::InflateUpTo(compressed, kLargestInflatedData, nullptr);
}

size_t Pick(Random& random, size_t count) {
  return count ? std::uniform_int_distribution<size_t>(0, count - 1)(random) : 0;
}

bool OneIn(Random& random, unsigned n) {
  return Pick(random, n) == 0;
}

// Mutates `bytes` in place with libFuzzer's mutator, allowing it to grow by `room`.
void MutateBytes(std::vector<uint8_t>& bytes, size_t room) {
  const size_t size = bytes.size();
  bytes.resize(size + room + 1);
  const size_t mutated = LLVMFuzzerMutate(bytes.data(), size, bytes.size());
  bytes.resize(mutated);
}

std::vector<size_t> ChunksOfType(const Png& png, const char* type) {
  std::vector<size_t> found;
  for (size_t i = 0; i < png.chunks.size(); ++i) {
    if (png.chunks[i].type == type) found.push_back(i);
  }
  return found;
}

// Replaces the IDAT chunks with `compressed`, split into one to four chunks (some of
// them empty) where the first IDAT was, or before IEND.
void PutImageData(Png& png, const std::vector<uint8_t>& compressed, Random& random) {
  size_t where = png.chunks.size();
  for (size_t i = 0; i < png.chunks.size(); ++i) {
    if (png.chunks[i].type == "IEND" && where == png.chunks.size()) where = i;
  }
  const std::vector<size_t> idats = ChunksOfType(png, "IDAT");
  if (!idats.empty()) where = idats.front();
  for (auto it = idats.rbegin(); it != idats.rend(); ++it) {
    png.chunks.erase(png.chunks.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  const size_t pieces = 1 + Pick(random, 4);
  std::vector<size_t> cuts = {0, compressed.size()};
  for (size_t i = 1; i < pieces; ++i) cuts.push_back(Pick(random, compressed.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  std::vector<Chunk> idat_chunks;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Chunk chunk;
    chunk.type = "IDAT";
    chunk.data.assign(compressed.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                      compressed.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
    idat_chunks.push_back(std::move(chunk));
  }
  where = std::min(where, png.chunks.size());
  png.chunks.insert(png.chunks.begin() + static_cast<std::ptrdiff_t>(where), idat_chunks.begin(),
                    idat_chunks.end());
}

std::vector<uint8_t> ImageData(const Png& png) {
  std::vector<uint8_t> compressed;
  for (const Chunk& chunk : png.chunks) {
    if (chunk.type == "IDAT")
      compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
  }
  return compressed;
}

// Filtered bytes of an image, per pass for interlaced images.
uint64_t RawImageBytes(uint32_t width, uint32_t height, unsigned bits_per_pixel, bool interlaced) {
  auto row_bytes = [&](uint64_t w) { return w ? 1 + (w * bits_per_pixel + 7) / 8 : 0; };
  if (!interlaced) return row_bytes(width) * height;
  static const unsigned kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kDx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const unsigned kY0[7] = {0, 0, 4, 0, 2, 0, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const uint64_t w = width > kX0[p] ? (width - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
    const uint64_t h = height > kY0[p] ? (height - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
    if (w && h) total += row_bytes(w) * h;
  }
  return total;
}

uint32_t InterestingDimension(Random& random) {
  static const uint32_t kLarge[] = {65535,    65536,      32768,       21845,
                                    1u << 20, 0x7FFFFFFF, 0x80000000u, 0};
  if (OneIn(random, 12)) return kLarge[Pick(random, sizeof kLarge / sizeof kLarge[0])];
  return static_cast<uint32_t>(1 + Pick(random, OneIn(random, 4) ? 300 : 40));
}

// A new IHDR and image data that fits it (filter bytes and pixels at random), with a
// PLTE where an indexed image needs one.
void NewHeaderAndImage(Png& png, Random& random) {
  const kvt::test::PngFormat format = kvt::test::kPngFormats[Pick(
      random, sizeof kvt::test::kPngFormats / sizeof kvt::test::kPngFormats[0])];
  const unsigned channels = kvt::test::ChannelsOf(format.color_type);
  const uint32_t width = InterestingDimension(random);
  const uint32_t height = InterestingDimension(random);
  const bool interlaced = OneIn(random, 2);
  std::vector<uint8_t> ihdr;
  kvt::test::PutU32(ihdr, width);
  kvt::test::PutU32(ihdr, height);
  ihdr.push_back(OneIn(random, 30) ? static_cast<uint8_t>(Pick(random, 33)) : format.bit_depth);
  ihdr.push_back(OneIn(random, 30) ? static_cast<uint8_t>(Pick(random, 8)) : format.color_type);
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(interlaced ? 1 : 0);

  std::vector<size_t> headers = ChunksOfType(png, "IHDR");
  if (headers.empty()) {
    png.chunks.insert(png.chunks.begin(), Chunk{"IHDR", ihdr});
  } else {
    png.chunks[headers.front()].data = ihdr;
  }
  if (format.color_type == 3 && ChunksOfType(png, "PLTE").empty()) {
    Chunk plte{"PLTE", {}};
    const size_t entries = 1 + Pick(random, 256);
    for (size_t i = 0; i < 3 * entries; ++i) plte.data.push_back(static_cast<uint8_t>(random()));
    png.chunks.insert(png.chunks.begin() + 1, plte);
  }

  // Large declared sizes get a little data only: the read must fail cheaply on them.
  uint64_t raw_size = RawImageBytes(width, height, format.bit_depth * channels, interlaced);
  raw_size = std::min<uint64_t>(raw_size, 1 << 16);
  std::vector<uint8_t> raw(raw_size);
  const unsigned style = static_cast<unsigned>(Pick(random, 3));
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = style == 0 ? static_cast<uint8_t>(random()) : style == 1 ? 0 : static_cast<uint8_t>(i);
  }
  // Filter bytes are where rows start only for the first pass; elsewhere they are
  // arbitrary, which libpng must refuse cleanly.
  const uint64_t row = 1 + (uint64_t{width} * format.bit_depth * channels + 7) / 8;
  if (!interlaced && row) {
    for (uint64_t at = 0; at < raw.size(); at += row)
      raw[at] = static_cast<uint8_t>(Pick(random, 5));
  }
  if (OneIn(random, 8) && !raw.empty()) raw.resize(Pick(random, raw.size()));
  PutImageData(png, Deflate(raw, static_cast<int>(Pick(random, 10))), random);
  if (ChunksOfType(png, "IEND").empty()) png.chunks.push_back(Chunk{"IEND", {}});
}

// Inflates the image data, mutates the inflated bytes and deflates them again.
bool MutateImageData(Png& png, Random& random) {
  std::vector<uint8_t> raw = Inflate(ImageData(png));
  if (raw.empty()) return false;
  if (OneIn(random, 3)) {
    // Change filter types only: the bytes at the starts of rows.
    const std::vector<size_t> headers = ChunksOfType(png, "IHDR");
    if (headers.empty() || png.chunks[headers.front()].data.size() < 13) return false;
    const std::vector<uint8_t>& h = png.chunks[headers.front()].data;
    const uint32_t width = Get32(h.data());
    const unsigned channels = kvt::test::ChannelsOf(h[9]);
    const uint64_t row = 1 + (uint64_t{width} * h[8] * channels + 7) / 8;
    for (uint64_t at = 0; at < raw.size(); at += row) {
      if (OneIn(random, 3))
        raw[at] = static_cast<uint8_t>(Pick(random, OneIn(random, 10) ? 256 : 5));
    }
  } else {
    MutateBytes(raw, 64);
  }
  PutImageData(png, Deflate(raw, static_cast<int>(Pick(random, 10))), random);
  return true;
}

Chunk NewAncillaryChunk(Random& random) {
  static const char* const kTypes[] = {"tRNS", "bKGD", "gAMA", "cHRM", "sRGB", "iCCP",
                                       "sBIT", "tEXt", "zTXt", "iTXt", "pHYs", "sPLT",
                                       "hIST", "tIME", "oFFs", "pCAL", "sCAL", "eXIf",
                                       "PLTE", "IDAT", "IEND", "IHDR", "prVt", "ABCD"};
  Chunk chunk;
  chunk.type = kTypes[Pick(random, sizeof kTypes / sizeof kTypes[0])];
  static const size_t kSizes[] = {0, 1, 2, 3, 4, 6, 7, 9, 13, 32, 256, 768, 769};
  chunk.data.resize(OneIn(random, 2) ? kSizes[Pick(random, sizeof kSizes / sizeof kSizes[0])]
                                     : Pick(random, 64));
  for (uint8_t& b : chunk.data) b = static_cast<uint8_t>(OneIn(random, 2) ? random() : 0);
  if (chunk.type == "zTXt" || chunk.type == "iCCP" || chunk.type == "iTXt") {
    // keyword, separator, compression method 0, then a real zlib stream.
    std::vector<uint8_t> text(Pick(random, 2000), static_cast<uint8_t>('a' + Pick(random, 26)));
    chunk.data = {'k', 'e', 'y', 0, 0};
    if (chunk.type == "iTXt") chunk.data = {'k', 'e', 'y', 0, 1, 0, 0, 0};
    const std::vector<uint8_t> z = Deflate(text, 9);
    chunk.data.insert(chunk.data.end(), z.begin(), z.end());
  }
  return chunk;
}

size_t MutatePng(Png& png, Random& random) {
  // CRCs that the input had wrong are mostly repaired, so that a damaged chunk does not
  // stop every descendant of this input at the same place.
  for (Chunk& chunk : png.chunks) {
    if (chunk.bad_crc && !OneIn(random, 16)) chunk.bad_crc = false;
  }
  const size_t count = png.chunks.size();
  switch (Pick(random, 10)) {
    case 0:
    case 1:
      if (!count) return 0;
      MutateBytes(png.chunks[Pick(random, count)].data, 32);
      break;
    case 2:
    case 3:
      if (!MutateImageData(png, random)) NewHeaderAndImage(png, random);
      break;
    case 4:
      NewHeaderAndImage(png, random);
      break;
    case 5:
      png.chunks.insert(png.chunks.begin() + static_cast<std::ptrdiff_t>(Pick(random, count + 1)),
                        NewAncillaryChunk(random));
      break;
    case 6:
      if (!count) return 0;
      png.chunks.erase(png.chunks.begin() + static_cast<std::ptrdiff_t>(Pick(random, count)));
      break;
    case 7: {
      if (!count) return 0;
      const Chunk copy = png.chunks[Pick(random, count)];
      png.chunks.insert(png.chunks.begin() + static_cast<std::ptrdiff_t>(Pick(random, count + 1)),
                        copy);
      break;
    }
    case 8:
      if (count < 2) return 0;
      std::swap(png.chunks[Pick(random, count)], png.chunks[Pick(random, count)]);
      break;
    default:
      if (!count) return 0;
      if (OneIn(random, 2)) {
        png.chunks[Pick(random, count)].bad_crc = true;
      } else if (OneIn(random, 2)) {
        png.chunks[Pick(random, count)].bad_length = true;
      } else {
        png.tail.clear();
        if (!png.chunks.empty()) png.chunks.resize(Pick(random, count));
      }
      break;
  }
  return 1;
}

size_t CopyOut(const std::vector<uint8_t>& bytes, uint8_t* data, size_t max_size) {
  if (bytes.size() > max_size || bytes.empty()) return 0;
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  Random random(seed);
  Png png;
  if (OneIn(random, 12) || !Parse(data, size, &png)) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    Png mutated = png;
    if (!MutatePng(mutated, random)) continue;
    const size_t written = CopyOut(Serialize(mutated), data, max_size);
    if (written) return written;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

// Crossing two files keeps the signature, the leading chunks of one and the trailing
// chunks of the other, with correct CRCs.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t max_out_size, unsigned int seed) {
  Random random(seed);
  Png first, second;
  if (!Parse(data1, size1, &first) || !Parse(data2, size2, &second)) return 0;
  Png crossed;
  const size_t keep = Pick(random, first.chunks.size() + 1);
  const size_t from = Pick(random, second.chunks.size() + 1);
  crossed.chunks.assign(first.chunks.begin(),
                        first.chunks.begin() + static_cast<std::ptrdiff_t>(keep));
  crossed.chunks.insert(crossed.chunks.end(),
                        second.chunks.begin() + static_cast<std::ptrdiff_t>(from),
                        second.chunks.end());
  for (Chunk& chunk : crossed.chunks) chunk.bad_crc = false;
  return CopyOut(Serialize(crossed), out, max_out_size);
}
