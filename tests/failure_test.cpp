// How the read and the query fail: files that cannot be opened, damaged and truncated
// files, images no block can hold, and exhausted memory at every allocation.  Every
// failure returns null with its code and leaves no block, stream or heap memory behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_bytes.h"
#include "dib_model.h"
#include "png_builder.h"
#include "seams.h"
#include "test_files.h"

namespace {

using kvt::test::PngImage;
using kvt::test::Returned;

// Offset of the first chunk of `type` (at its length field).
size_t ChunkAt(const std::vector<uint8_t>& file, const char* type) {
  for (size_t at = 8; at + 8 <= file.size();) {
    const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                            uint32_t{file[at + 2]} << 8 | file[at + 3];
    if (std::memcmp(&file[at + 4], type, 4) == 0) return at;
    at += 12 + length;
  }
  throw std::runtime_error(std::string("no chunk ") + type);
}

std::vector<uint8_t> Cut(std::vector<uint8_t> file, size_t size) {
  file.resize(size);
  return file;
}

std::vector<uint8_t> Flip(std::vector<uint8_t> file, size_t at) {
  file.at(at) ^= 0x01;
  return file;
}

std::vector<uint8_t> Insert(std::vector<uint8_t> file, size_t at,
                            const std::vector<uint8_t>& bytes) {
  file.insert(file.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
  return file;
}

// A file whose IHDR declares `width` x `height` and whose image data holds one row of
// zeros: enough for the header chunks, far too little for a large image.
std::vector<uint8_t> Declaring(uint32_t width, uint32_t height, uint8_t bit_depth,
                               uint8_t color_type) {
  std::vector<uint8_t> file = kvt::test::PngSignature();
  auto append = [&file](const std::vector<uint8_t>& bytes) {
    file.insert(file.end(), bytes.begin(), bytes.end());
  };
  append(kvt::test::Chunk("IHDR", kvt::test::IhdrData(width, height, bit_depth, color_type, 0)));
  append(kvt::test::Chunk("IDAT", kvt::test::Deflate(std::vector<uint8_t>(1 + 64, 0))));
  append(kvt::test::Chunk("IEND", {}));
  return file;
}

long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class Failures : public testing::Test {
 protected:
  void SetUp() override {
    blocks = kvt::LiveGlobalBlocks();
    descriptors = kvt::test::OpenDescriptorCount();
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.Path(name);
    kvt::test::WriteFile(path, bytes);
    return path;
  }
  void ExpectNothingHeld() {
    EXPECT_EQ(kvt::LiveGlobalBlocks(), blocks) << "no block is left behind";
    EXPECT_EQ(kvt::LiveHeapBlocks(), 0) << "libpng's memory is released";
    EXPECT_EQ(kvt::test::OpenDescriptorCount(), descriptors) << "the stream is closed";
  }
  // The read's and the query's outcomes on `path`; the query's block, when it returns
  // one, must be `header_block`.
  void Expect(const std::string& path, WORD read_outcome, WORD query_outcome,
              const std::vector<uint8_t>& header_block = {}) {
    const Returned read = kvt::test::ReadBlock(path);
    EXPECT_EQ(read.present, read_outcome == KVTPNG32_NO_ERROR);
    EXPECT_EQ(read.outcome, read_outcome) << "read";
    const Returned query = kvt::test::QueryBlock(path);
    EXPECT_EQ(query.present, query_outcome == KVTPNG32_NO_ERROR);
    EXPECT_EQ(query.outcome, query_outcome) << "query";
    if (query.present && !header_block.empty()) {
      EXPECT_EQ(query.bytes, header_block);
    }
    ExpectNothingHeld();
  }
  kvt::test::TempDir dir;
  uint64_t blocks = 0;
  int descriptors = 0;
};

TEST_F(Failures, PathsThatDoNotOpenAPngFile) {
  const WORD open = KVTPNG32_OPEN_ERROR;
  Expect(dir.Path("missing.png"), open, open);
  Expect(dir.path, open, open);  // a folder opens for reading here, but is no file
  if (kvt::test::FileExists("/dev/null")) Expect("/dev/null", open, open);
  EXPECT_EQ(PNGReadGraphicFile(nullptr), nullptr);
  EXPECT_EQ(PNGGetLastError(), open);
  EXPECT_EQ(PNGGetFileInformation(nullptr), nullptr);
  EXPECT_EQ(PNGGetLastError(), open);
}

// The read refuses every damaged file as a format error.  The query stops at the start
// of the image data: it refuses, as a memory error, what is damaged ahead of that and
// describes the file when the damage lies after.
TEST_F(Failures, DamagedAndTruncatedFiles) {
  PngImage image;
  image.width = 7;
  image.height = 5;
  image.color_type = kvt::test::kRgb;
  for (uint32_t i = 0; i < 7 * 5 * 3; ++i) image.samples.push_back(static_cast<uint16_t>(i * 7));
  image.text_before = {std::string("Comment\0ahead of the image data", 31)};
  const std::vector<uint8_t> good = kvt::test::EncodePng(image);
  const size_t text = ChunkAt(good, "tEXt");
  const size_t idat = ChunkAt(good, "IDAT");
  const size_t iend = ChunkAt(good, "IEND");
  const std::vector<uint8_t> header_block = kvt::test::ExpectedHeaderBlock(image);
  ASSERT_EQ(text, 33u);

  std::vector<uint8_t> bad_data = good;  // deflate data damaged, CRC made right again
  bad_data[idat + 8 + 2] ^= 0xFF;
  bad_data[idat + 8 + 3] ^= 0xFF;
  {
    const uint32_t length = static_cast<uint32_t>(iend - idat - 12);
    const std::vector<uint8_t> data(bad_data.begin() + static_cast<long>(idat) + 8,
                                    bad_data.begin() + static_cast<long>(idat) + 8 + length);
    const std::vector<uint8_t> chunk = kvt::test::Chunk("IDAT", data);
    std::copy(chunk.begin(), chunk.end(), bad_data.begin() + static_cast<long>(idat));
  }
  std::vector<uint8_t> short_data = Cut(good, idat);  // image data for two rows of five
  {
    std::vector<uint8_t> raw(2 * (1 + 21), 0);
    const std::vector<uint8_t> chunk = kvt::test::Chunk("IDAT", kvt::test::Deflate(raw));
    short_data.insert(short_data.end(), chunk.begin(), chunk.end());
    const std::vector<uint8_t> end = kvt::test::Chunk("IEND", {});
    short_data.insert(short_data.end(), end.begin(), end.end());
  }
  const std::vector<uint8_t> unknown_critical = kvt::test::Chunk("QUIT", {1, 2, 3});

  const WORD format = KVTPNG32_FORMAT_ERROR, memory = KVTPNG32_MEMORY_ERROR,
             none = KVTPNG32_NO_ERROR;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    WORD query;
  } cases[] = {
      {"empty file", {}, memory},
      {"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, memory},
      {"bad signature", Flip(good, 1), memory},
      {"zero width",
       Insert(Cut(good, 8), 8, kvt::test::Chunk("IHDR", kvt::test::IhdrData(0, 5, 8, 2, 0))),
       memory},
      {"zero height",
       Insert(Cut(good, 8), 8, kvt::test::Chunk("IHDR", kvt::test::IhdrData(7, 0, 8, 2, 0))),
       memory},
      {"bad IHDR CRC", Flip(good, 30), memory},
      {"bad IDAT CRC", Flip(good, iend - 2), none},
      {"damaged image data", bad_data, none},
      {"too little image data", short_data, none},
      {"cut in the signature", Cut(good, 5), memory},
      {"cut in IHDR", Cut(good, 20), memory},
      {"cut in a chunk ahead of the image data", Cut(good, text + 15), memory},
      {"cut in the IDAT chunk's type", Cut(good, idat + 6), memory},
      {"cut in the image data", Cut(good, idat + 8 + 10), none},
      {"cut in the IDAT CRC", Cut(good, iend - 2), none},
      {"cut in IEND", Cut(good, iend + 6), none},
      {"no IEND", Cut(good, iend), none},
      {"unknown critical chunk ahead of the image data", Insert(good, text, unknown_critical),
       memory},
      {"unknown critical chunk after the image data", Insert(good, iend, unknown_critical), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(Write("damaged.png", c.bytes), format, c.query, header_block);
  }
  SCOPED_TRACE("the intact file");
  Expect(Write("good.png", good), none, none, header_block);
}

// The ancillary chunks that the module skips unread are refused ahead of IHDR, as
// libpng's own handlers refuse every chunk it reads there, also behind a private chunk;
// after IHDR they change nothing.
TEST_F(Failures, SkippedChunksAheadOfIhdr) {
  PngImage image;
  image.width = 5;
  image.height = 3;
  image.color_type = kvt::test::kRgb;
  for (uint32_t i = 0; i < 5 * 3 * 3; ++i) image.samples.push_back(static_cast<uint16_t>(i * 5));
  const std::vector<uint8_t> plain = kvt::test::EncodePng(image);
  const size_t ihdr_end = 8 + 12 + 13;
  const size_t iend = ChunkAt(plain, "IEND");
  const std::vector<uint8_t> block = kvt::test::ExpectedBlock(image);
  const std::vector<uint8_t> header_block = kvt::test::ExpectedHeaderBlock(image);
  const std::vector<uint8_t> private_chunk = kvt::test::Chunk("prVt", {1, 2, 3, 4, 5});
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL", "eXIf", "iCCP"}) {
    SCOPED_TRACE(type);
    const std::vector<uint8_t> chunk = kvt::test::SkippedChunk(type);
    Expect(Write("ahead.png", Insert(plain, 8, chunk)), KVTPNG32_FORMAT_ERROR,
           KVTPNG32_MEMORY_ERROR);
    Expect(Write("behind-private.png", Insert(Insert(plain, 8, chunk), 8, private_chunk)),
           KVTPNG32_FORMAT_ERROR, KVTPNG32_MEMORY_ERROR);
    for (size_t at : {ihdr_end, iend}) {
      const std::string path = Write("after.png", Insert(plain, at, chunk));
      Expect(path, KVTPNG32_NO_ERROR, KVTPNG32_NO_ERROR, header_block);
      EXPECT_EQ(kvt::test::ReadBlock(path).bytes, block);
    }
  }
  SCOPED_TRACE("a private chunk ahead of IHDR, as libpng takes it");
  Expect(Write("private.png", Insert(plain, 8, private_chunk)), KVTPNG32_NO_ERROR,
         KVTPNG32_NO_ERROR, header_block);
}

TEST_F(Failures, ManyReadsOfADamagedFileLeaveNothingBehind) {
  PngImage image;
  image.width = 30;
  image.height = 30;
  image.samples.assign(900, 77);
  std::vector<uint8_t> file = kvt::test::EncodePng(image);
  const std::string path = Write("cut.png", Cut(file, ChunkAt(file, "IEND") - 20));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(PNGReadGraphicFile(path.c_str()), nullptr);
    ASSERT_EQ(PNGGetLastError(), KVTPNG32_FORMAT_ERROR);
  }
  ExpectNothingHeld();
}

// Blocks hold at most 65,535 pixels either way and 4,294,967,295 bytes in all; larger
// images are refused with a memory error before any block is made, whatever their size
// (also beyond libpng's default limit of 1,000,000).  Widths beyond 2^31 - 1 are not PNG.
TEST_F(Failures, ImagesNoBlockCanHold) {
  const WORD memory = KVTPNG32_MEMORY_ERROR;
  const struct {
    uint32_t width, height;
    uint8_t bit_depth, color_type;
  } refused[] = {
      {65536, 1, 1, 0},      {1, 65536, 1, 0},     {65536, 65536, 8, 0},
      {1000001, 1, 8, 0},    {1, 1000001, 8, 2},   {0x7FFFFFFF, 0x7FFFFFFF, 16, 6},
      {65535, 21846, 8, 2},  // 196,608-byte rows: 4,295,098,408 bytes
      {65535, 65535, 16, 0}, {65535, 65535, 8, 4},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height) + ", depth " +
                 std::to_string(r.bit_depth) + ", colour type " + std::to_string(r.color_type));
    Expect(Write("huge.png", Declaring(r.width, r.height, r.bit_depth, r.color_type)), memory,
           memory);
  }
  SCOPED_TRACE("a width of 2^31");
  Expect(Write("not-png.png", Declaring(0x80000000u, 1, 8, 0)), KVTPNG32_FORMAT_ERROR, memory);
}

// The largest images a block holds are described by the query, and reading one costs no
// more than the pages its rows are decoded into: the block's zero pixels are not touched.
TEST_F(Failures, LargestBlocksAreMadeLazily) {
  const struct {
    uint32_t width, height;
    uint8_t bit_depth, color_type;
  } held[] = {
      {65535, 21845, 8, 2},  // 4,294,901,800 bytes: the largest 24-bit block
      {65535, 65535, 8, 0},  // 4,294,902,824 bytes
      {65535, 65535, 1, 3},
  };
  for (const auto& h : held) {
    SCOPED_TRACE(std::to_string(h.width) + " x " + std::to_string(h.height));
    PngImage described;
    described.width = h.width;
    described.height = h.height;
    described.bit_depth = h.bit_depth;
    described.color_type = h.color_type;
    if (h.color_type == kvt::test::kPalette) described.palette = {9, 8, 7, 6, 5, 4};
    std::vector<uint8_t> file = Declaring(h.width, h.height, h.bit_depth, h.color_type);
    if (!described.palette.empty()) {
      file = Insert(file, 33, kvt::test::Chunk("PLTE", described.palette));
    }
    const Returned query = kvt::test::QueryBlock(Write("large.png", file));
    EXPECT_EQ(query.outcome, KVTPNG32_NO_ERROR);
    EXPECT_EQ(query.bytes, kvt::test::ExpectedHeaderBlock(described));
  }
  // A 1 GB block for an image whose data ends after one row.
  const long peak_before = PeakResidentKilobytes();
  const std::string path = Write("1gb.png", Declaring(65535, 16384, 8, 0));
  const Returned read = kvt::test::ReadBlock(path);
  EXPECT_EQ(read.outcome, KVTPNG32_FORMAT_ERROR);
  // Decoding into every page would cost the whole gigabyte; AddressSanitizer's shadow of
  // the block costs an eighth of it.
  EXPECT_LT(PeakResidentKilobytes() - peak_before, 256 * 1024) << "the block was touched";
  ExpectNothingHeld();
  // The widest image a block holds reads in full.
  PngImage widest;
  widest.width = 65535;
  widest.bit_depth = 1;
  for (uint32_t x = 0; x < widest.width; ++x) widest.samples.push_back((x * 5 / 3) & 1);
  const Returned wide = kvt::test::ReadBlock(Write("wide.png", kvt::test::EncodePng(widest)));
  EXPECT_EQ(wide.outcome, KVTPNG32_NO_ERROR);
  EXPECT_EQ(wide.bytes, kvt::test::ExpectedBlock(widest));
}

// Failing the k-th allocation, for every k until the operation no longer reaches it,
// takes every exit that exhausted memory can cause; each must return null with its code
// and release everything.
TEST_F(Failures, AllocationFailureAtEveryPoint) {
  auto image = [](uint8_t color_type, uint8_t bit_depth, bool interlaced) {
    PngImage out;
    out.width = 11;
    out.height = 6;
    out.color_type = color_type;
    out.bit_depth = bit_depth;
    out.interlaced = interlaced;
    const uint32_t max = (1u << bit_depth) - 1;
    const unsigned channels = kvt::test::ChannelsOf(color_type);
    for (uint32_t i = 0; i < out.width * out.height * channels; ++i) {
      out.samples.push_back(static_cast<uint16_t>((i * 2654435761u >> 7) & max));
    }
    if (color_type == kvt::test::kPalette) {
      out.palette.assign(3u << bit_depth, 0x5A);
      out.trns = {0, 128};
      for (uint16_t& s : out.samples) s = static_cast<uint16_t>(s & 1);
    }
    if (color_type == kvt::test::kRgba || color_type == kvt::test::kGrayAlpha) {
      kvt::test::PutU16(out.bkgd, 0x1234);
      if (color_type == kvt::test::kRgba) {
        kvt::test::PutU16(out.bkgd, 0x5678);
        kvt::test::PutU16(out.bkgd, 0x9ABC);
      }
    }
    return out;
  };
  const struct {
    const char* name;
    PngImage image;
  } kinds[] = {
      {"grey 2, interlaced", image(kvt::test::kGray, 2, true)},
      {"grey 16", image(kvt::test::kGray, 16, false)},
      {"grey alpha 16, bKGD", image(kvt::test::kGrayAlpha, 16, false)},
      {"indexed 4, tRNS, interlaced", image(kvt::test::kPalette, 4, true)},
      {"truecolour 8", image(kvt::test::kRgb, 8, false)},
      {"truecolour alpha 16, bKGD, interlaced", image(kvt::test::kRgba, 16, true)},
  };
  for (const auto& kind : kinds) {
    const std::string path = Write("sweep.png", kvt::test::EncodePng(kind.image));
    for (bool query : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (query ? ", query" : ", read"));
      uint64_t k = 1;
      for (;; ++k) {
        kvt::FailNthAllocation(k);
        HGLOBAL block =
            query ? PNGGetFileInformation(path.c_str()) : PNGReadGraphicFile(path.c_str());
        const bool reached = kvt::AllocationsSeen() >= k;
        kvt::FailNthAllocation(0);
        const WORD outcome = PNGGetLastError();
        if (!reached) {
          ASSERT_NE(block, nullptr);
          EXPECT_EQ(outcome, KVTPNG32_NO_ERROR);
          const void* bytes = GlobalLock(block);
          const std::vector<uint8_t> expected = query ? kvt::test::ExpectedHeaderBlock(kind.image)
                                                      : kvt::test::ExpectedBlock(kind.image);
          ASSERT_EQ(GlobalSize(block), expected.size());
          EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0);
          GlobalUnlock(block);
          GlobalFree(block);
          break;
        }
        ASSERT_EQ(block, nullptr) << "allocation " << k;
        if (query) {
          ASSERT_EQ(outcome, KVTPNG32_MEMORY_ERROR) << "allocation " << k;
        } else {
          ASSERT_TRUE(outcome == KVTPNG32_MEMORY_ERROR || outcome == KVTPNG32_FORMAT_ERROR)
              << "allocation " << k << ": " << outcome;
        }
        ASSERT_EQ(kvt::LiveGlobalBlocks(), blocks) << "allocation " << k;
        ASSERT_EQ(kvt::LiveHeapBlocks(), 0) << "allocation " << k;
        ASSERT_EQ(kvt::test::OpenDescriptorCount(), descriptors) << "allocation " << k;
        ASSERT_LT(k, 1000u) << "the sweep does not end";
      }
      EXPECT_GT(k, query ? 3u : 5u) << "every allocation point was reached";
    }
  }
}

}  // namespace
