// The write's own image data against libpng's.  libpng itself is the reference
// (libpng_writer.h), driven with the module's settings (its adaptive filters, level 6,
// window 15, memory level 8, the strategy by colour type, 8,192-byte IDAT chunks).  An
// image of one segment must give libpng's file byte for byte; a larger one libpng's rows
// and filter types once inflated (but in the first row of each independent part, None or
// Sub), in IDAT chunks of the same size, at most 0.5 % more of them; each part must
// inflate alone, where the cut puts it; and no image's bytes may depend on the number of
// threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "blocks.h"
#include "corpus.h"
#include "dib_layout.h"
#include "image_parts.h"
#include "image_write.h"
#include "kvtpng32.h"
#include "libpng_writer.h"
#include "parts_files.h"
#include "png_chunks.h"
#include "same_png.h"
#include "seams.h"
#include "sweep.h"
#include "test_files.h"
#include "thread_count.h"
#include "written_file.h"

namespace {

using kvt::test::MakeFilledBlock;
using kvt::test::PngChunk;
using kvt::test::SamePngFile;
using Bytes = std::vector<uint8_t>;

// libpng's file of the block (libpng_writer.h).
Bytes LibpngFileOf(HGLOBAL block) {
  Bytes file = kvt::test::LibpngFileOf(kvt::test::BlockContents(block));
  EXPECT_FALSE(file.empty()) << "libpng cannot write the block";
  return file;
}

// --- the module ---------------------------------------------------------------------------

Bytes ModuleFileOf(HGLOBAL block, const char* threads = "4") {
  kvt::test::ScopedEnvironment setting("KVTPNG32_THREADS", threads);
  kvt::test::TempDir dir;
  const std::string path = dir.Path("module.png");
  EXPECT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1) << "code " << PNGGetLastError();
  return kvt::test::ReadFile(path);
}

size_t RowBytes(HGLOBAL block) {
  const BITMAPINFOHEADER h = kvt::test::HeaderOf(block);
  return static_cast<size_t>(
      kvt::test::PackedRowBytes(h.biBitCount, static_cast<uint64_t>(h.biWidth)));
}

size_t FilteredBytes(HGLOBAL block) {
  return (RowBytes(block) + 1) * static_cast<size_t>(kvt::test::HeaderOf(block).biHeight);
}

// The module's cut of the block's filtered data.
kvt::ImageCut CutOf(HGLOBAL block) {
  const BITMAPINFOHEADER h = kvt::test::HeaderOf(block);
  const kvt::ImageRows image{nullptr, static_cast<uint32_t>(h.biWidth),
                             static_cast<uint32_t>(h.biHeight), h.biBitCount};
  return kvt::CutFor(image);
}

// The rows of each part but the last, for the block cut as `cut`.
uint32_t PartRowsOf(HGLOBAL block, const kvt::ImageCut& cut) {
  const auto height = static_cast<uint32_t>(kvt::test::HeaderOf(block).biHeight);
  return kvt::PartRows(height, RowBytes(block) + 1, cut.part_bytes);
}

// --- the independent parts ------------------------------------------------------------------

Bytes StreamOf(HGLOBAL block, const kvt::ImageCut& cut, unsigned threads) {
  Bytes stream = kvt::test::StreamWithCut(block, cut, threads);
  EXPECT_FALSE(stream.empty()) << "the write failed";
  return stream;
}

// The filter type libpng's sum prefers between None and Sub for an unfiltered row of
// `bpp` bytes a pixel: Sub only when its sum is strictly smaller.
uint8_t NoneOrSub(const Bytes& row, size_t bpp) {
  auto weight = [](unsigned v) { return v < 128 ? v : 256 - v; };
  uint64_t none = 0, sub = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    none += weight(row[i]);
    sub += weight((row[i] - (i >= bpp ? row[i - bpp] : 0u)) & 0xFFu);
  }
  return sub < none ? 1 : 0;
}

// The stream holds the parts of `part_rows` rows each (the last the rest), each of which
// inflates alone, from just after the end of the part before to its own end, to exactly
// its rows of the whole stream's data; each truecolour part's first row after the first
// is filtered None or Sub, whichever libpng's sum prefers (Sub needs a pixel to the left),
// every indexed row None.
void ExpectIndependentParts(const Bytes& stream, HGLOBAL block, uint32_t part_rows) {
  const auto height = static_cast<uint32_t>(kvt::test::HeaderOf(block).biHeight);
  const size_t row_bytes = RowBytes(block);
  const size_t filtered_row = row_bytes + 1;
  const size_t bpp = kvt::test::HeaderOf(block).biBitCount == 24 ? 3 : 1;
  const uint32_t parts = (height - 1) / part_rows + 1;
  const std::vector<size_t> starts = kvt::test::PartStarts(stream);
  ASSERT_EQ(starts.size(), parts) << "parts of " << part_rows << " rows";
  Bytes data;
  ASSERT_NO_THROW(data = kvt::test::Inflate(stream));
  ASSERT_EQ(data.size(), filtered_row * height);
  for (uint32_t p = 0; p < parts; ++p) {
    const bool last = p + 1 == parts;
    const size_t end = last ? stream.size() - 4 : starts[p + 1];
    Bytes alone;
    ASSERT_NO_THROW(alone = kvt::test::InflatePart(stream, starts[p], end, last)) << "part " << p;
    const size_t first = size_t{p} * part_rows * filtered_row;
    ASSERT_EQ(alone.size(), std::min(data.size() - first, part_rows * filtered_row))
        << "part " << p;
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), data.begin() + static_cast<long>(first)))
        << "part " << p << " inflates alone to other bytes";
  }
  std::vector<uint8_t> filters;
  const auto rows = kvt::test::Unfilter(data, row_bytes, bpp, height, &filters);
  const bool sub_allowed = bpp == 3 && row_bytes > 3;
  for (uint32_t y = part_rows; y < height; y += part_rows) {
    EXPECT_EQ(filters[y], sub_allowed ? NoneOrSub(rows[y], bpp) : 0)
        << "the first row of the part at row " << y;
  }
}

// `ours` holds the rows of libpng's `theirs`, with libpng's filter types but in the first
// row of each part after the first.
void ExpectLibpngsRows(const Bytes& ours, const Bytes& theirs, HGLOBAL block, uint32_t part_rows) {
  const auto height = static_cast<uint32_t>(kvt::test::HeaderOf(block).biHeight);
  const size_t bpp = kvt::test::HeaderOf(block).biBitCount == 24 ? 3 : 1;
  std::vector<uint8_t> our_filters, their_filters;
  std::vector<Bytes> our_rows, their_rows;
  ASSERT_NO_THROW(our_rows = kvt::test::Unfilter(ours, RowBytes(block), bpp, height, &our_filters));
  ASSERT_NO_THROW(their_rows =
                      kvt::test::Unfilter(theirs, RowBytes(block), bpp, height, &their_filters));
  for (uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(our_rows[y], their_rows[y]) << "row " << y;
    if (y % part_rows != 0 || y == 0) {
      ASSERT_EQ(our_filters[y], their_filters[y]) << "the filter type of row " << y;
    }
  }
}

// The chunk layout both files must share: IDAT chunks of 8,192 bytes but the last, every
// CRC right.
void ExpectIdatLayout(const std::vector<PngChunk>& chunks) {
  std::vector<size_t> sizes;
  for (const PngChunk& chunk : chunks) {
    EXPECT_TRUE(chunk.crc_ok) << chunk.type;
    if (chunk.type == "IDAT") sizes.push_back(chunk.data.size());
  }
  ASSERT_FALSE(sizes.empty());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 8192u) << "IDAT " << i;
  EXPECT_GE(sizes.back(), 1u);
  EXPECT_LE(sizes.back(), 8192u);
}

// Checks a file of several segments against libpng's; returns the ratio of IDAT bytes.
double ExpectSameImageData(HGLOBAL block, const Bytes& ours, const Bytes& theirs) {
  std::vector<PngChunk> our_chunks, their_chunks;
  EXPECT_NO_THROW(our_chunks = kvt::test::SplitChunks(ours));
  EXPECT_NO_THROW(their_chunks = kvt::test::SplitChunks(theirs));
  if (our_chunks.empty() || their_chunks.empty()) return 0;
  ExpectIdatLayout(our_chunks);
  const Bytes our_stream = kvt::test::JoinIdat(our_chunks);
  const Bytes their_stream = kvt::test::JoinIdat(their_chunks);
  Bytes our_data, their_data;
  EXPECT_NO_THROW(our_data = kvt::test::Inflate(our_stream)) << "our stream, Adler-32 included";
  EXPECT_NO_THROW(their_data = kvt::test::Inflate(their_stream));
  EXPECT_EQ(our_data.size(), FilteredBytes(block));
  const uint32_t part_rows = PartRowsOf(block, CutOf(block));
  if (part_rows == static_cast<uint32_t>(kvt::test::HeaderOf(block).biHeight)) {
    EXPECT_TRUE(kvt::test::SameImageData(our_data, their_data, RowBytes(block), "libpng"));
  } else {
    ExpectLibpngsRows(our_data, their_data, block, part_rows);
  }
  ExpectIndependentParts(our_stream, block, part_rows);
  EXPECT_EQ(kvt::test::WrittenFileDifference(ours, kvt::test::BlockContents(block)), "");
  // Every chunk before the image data is libpng's too.
  for (size_t i = 0; i < our_chunks.size() && our_chunks[i].type != "IDAT"; ++i) {
    EXPECT_EQ(our_chunks[i].type, their_chunks[i].type);
    EXPECT_EQ(our_chunks[i].data, their_chunks[i].data) << our_chunks[i].type;
  }
  EXPECT_EQ(our_chunks.back().type, "IEND");
  EXPECT_EQ(our_stream[0], 0x78) << "a 32 KiB window";
  EXPECT_EQ(our_stream[1], their_stream[1]);
  // Each segment boundary costs the end of a deflate block, the empty stored block and a
  // new block header, and the matches of the first bytes beyond the 32 KiB primed; on data
  // that compresses to next to nothing, that may be more than 0.5 %.
  const size_t boundaries = (our_data.size() - 1) / CutOf(block).segment_bytes;
  const double allowed = std::max(0.005 * static_cast<double>(their_stream.size()),
                                  64.0 * static_cast<double>(boundaries));
  EXPECT_LE(static_cast<double>(our_stream.size()) - static_cast<double>(their_stream.size()),
            allowed)
      << our_stream.size() << " IDAT bytes against libpng's " << their_stream.size();
  return static_cast<double>(our_stream.size()) / static_cast<double>(their_stream.size());
}

// A block read from a file of the benchmark's corpus, as the module gives it to a host.
HGLOBAL CorpusBlock(kvt::bench::Kind kind, uint32_t size) {
  kvt::test::TempDir dir;
  const std::string path = dir.Path("corpus.png");
  kvt::test::WriteFile(path, kvt::bench::EncodeWithLibpng(kvt::bench::MakeImage(kind, size)));
  return PNGReadGraphicFile(path.c_str());
}

// A 24-bit block from the block builder whose pixel bytes are value(y, i): byte i of the
// row stored y-th, from the bottom.
template <typename Value>
HGLOBAL TruecolourBlock(uint32_t width, uint32_t height, Value value) {
  kvt::test::BlockShape shape{24, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  shape.zero_pixels = true;
  std::vector<uint8_t> bytes = kvt::test::MakeBlockBytes(shape);
  const uint64_t stride = kvt::test::StrideOf(24, width);
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t i = 0; i < 3ull * width; ++i) {
      bytes[kvt::test::kInfoHeaderBytes + stride * y + i] = value(y, i);
    }
  }
  return kvt::test::BlockFrom(bytes);
}

// A 24-bit block whose rows give ties between filter types: zeros, one flat colour, runs
// that repeat the row above and runs that repeat the pixel to the left.
HGLOBAL TiedBlock(uint16_t width, uint16_t height) {
  return TruecolourBlock(width, height, [](uint64_t y, uint64_t i) {
    switch (y / 3 % 4) {
      case 0:
        return uint8_t{0};
      case 1:
        return static_cast<uint8_t>(i % 3 * 80);
      case 2:
        return static_cast<uint8_t>(i / 30 * 7);
      default:
        return static_cast<uint8_t>(y);
    }
  });
}

// A 24-bit block of any size (the module's blocks are no more than 65,535 pixels a side),
// with gradients and a little noise.
HGLOBAL LargeTruecolourBlock(uint32_t width, uint32_t height) {
  kvt::test::Noise noise{width ^ height};
  return TruecolourBlock(width, height, [&noise](uint64_t y, uint64_t i) {
    return static_cast<uint8_t>(i / 5 + y * 3 + noise.Next() % 4);
  });
}

class ParallelWrite : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(kvt::LiveHeapBlocks(), 0) << "all memory is released"; }
};

TEST_F(ParallelWrite, ImagesOfOneSegmentAreLibpngsFilesByteForByte) {
  int files = 0;
  for (uint16_t bits : {uint16_t{1}, uint16_t{4}, uint16_t{8}, uint16_t{24}}) {
    for (uint16_t width :
         std::initializer_list<uint16_t>{1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 200}) {
      for (uint16_t height : std::initializer_list<uint16_t>{1, 2, 3, 7, 40}) {
        for (bool smooth : {false, true}) {
          SCOPED_TRACE(testing::Message() << bits << " bits, " << width << " x " << height
                                          << (smooth ? ", smooth" : ", noise"));
          HGLOBAL block = MakeFilledBlock(bits, width, height, width * 7u + height, smooth);
          ASSERT_TRUE(SamePngFile(ModuleFileOf(block), LibpngFileOf(block), "libpng"));
          GlobalFree(block);
          ++files;
        }
      }
    }
  }
  for (uint16_t height = 1; height <= 300; ++height) {
    // Rows of 64 filtered bytes: every size of data around each smaller zlib window.
    SCOPED_TRACE(testing::Message() << "8 bits, 63 x " << height);
    HGLOBAL block = MakeFilledBlock(8, 63, height, height);
    ASSERT_TRUE(SamePngFile(ModuleFileOf(block), LibpngFileOf(block), "libpng"));
    GlobalFree(block);
    ++files;
  }
  for (uint16_t height : std::initializer_list<uint16_t>{1, 2, 3, 6, 13, 100}) {
    HGLOBAL block = TiedBlock(70, height);
    ASSERT_TRUE(SamePngFile(ModuleFileOf(block), LibpngFileOf(block), "libpng"))
        << "tied rows, height " << height;
    GlobalFree(block);
    ++files;
  }
  // One row is one segment, however long.
  HGLOBAL row = LargeTruecolourBlock(100000, 1);
  ASSERT_TRUE(SamePngFile(ModuleFileOf(row), LibpngFileOf(row), "libpng"))
      << "a row of 300,000 bytes";
  GlobalFree(row);
  ++files;
  std::cout << "[ libpng   ] " << files << " files of one segment, byte for byte libpng's\n";
}

TEST_F(ParallelWrite, LargerImagesHoldLibpngsImageData) {
  struct Case {
    std::string name;
    HGLOBAL block;
    bool corpus = false;  // within 0.5 % whatever the segments
  };
  std::vector<Case> cases;
  for (kvt::bench::Kind kind : kvt::bench::kAllKinds) {
    for (uint32_t size : {512u, 1024u}) {
      cases.push_back({std::string(kvt::bench::KindName(kind)) + " " + std::to_string(size) + "²",
                       CorpusBlock(kind, size), true});
    }
  }
  cases.push_back({"mono1 4096²", CorpusBlock(kvt::bench::Kind::mono1, 4096), true});
  // Two parts of truecolour rows at the module's own cut.
  cases.push_back({"screenshot 1700²", CorpusBlock(kvt::bench::Kind::screenshot, 1700), true});
  cases.push_back({"24-bit noise 700 x 500", MakeFilledBlock(24, 700, 500, 1)});
  cases.push_back({"24-bit smooth 701 x 500", MakeFilledBlock(24, 701, 500, 2, true)});
  cases.push_back({"24-bit tied rows 900 x 333", TiedBlock(900, 333)});
  cases.push_back({"8-bit noise 1999 x 300", MakeFilledBlock(8, 1999, 300, 3)});
  cases.push_back({"4-bit noise 3001 x 400", MakeFilledBlock(4, 3001, 400, 4)});
  cases.push_back({"1-bit noise 9999 x 300", MakeFilledBlock(1, 9999, 300, 5)});
  cases.push_back({"24-bit, one pixel wide", LargeTruecolourBlock(1, 150000)});
  cases.push_back({"24-bit, rows longer than a segment", LargeTruecolourBlock(100000, 5)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.block, nullptr);
    if (FilteredBytes(c.block) <= kvt::kSegmentBytes) {
      EXPECT_TRUE(SamePngFile(ModuleFileOf(c.block), LibpngFileOf(c.block), "libpng"))
          << "one segment";
      GlobalFree(c.block);
      continue;
    }
    const double ratio = ExpectSameImageData(c.block, ModuleFileOf(c.block), LibpngFileOf(c.block));
    if (c.corpus) {
      EXPECT_LE(ratio, 1.005) << "IDAT bytes against libpng's";
    }
    std::cout << "[ IDAT     ] " << c.name << ": " << ratio << " of libpng's bytes\n";
    GlobalFree(c.block);
  }
}

TEST_F(ParallelWrite, TheBytesDoNotDependOnTheNumberOfThreads) {
  // Truecolour, and the two indexed depths of the finer cut.
  for (kvt::bench::Kind kind :
       {kvt::bench::Kind::rgb8, kvt::bench::Kind::indexed8, kvt::bench::Kind::mono1}) {
    SCOPED_TRACE(kvt::bench::KindName(kind));
    // The 1-bit image in two parts.
    HGLOBAL block = CorpusBlock(kind, kind == kvt::bench::Kind::mono1 ? 4096 : 1024);
    const Bytes serial = ModuleFileOf(block, "1");
    for (const char* threads : std::initializer_list<const char*>{"2", "3", "5", "8", "32", "64",
                                                                  "0", "", "many", nullptr}) {
      EXPECT_TRUE(SamePngFile(ModuleFileOf(block, threads), serial, "one thread's"))
          << "KVTPNG32_THREADS=" << (threads ? threads : "(unset)");
    }
    GlobalFree(block);
  }
}

// Any cut, down to a part a row: each part inflates alone where the cut says, the rows
// are libpng's and so are their filter types but for the parts' first rows, and the
// bytes do not depend on the threads.
TEST_F(ParallelWrite, PartsOfAnyCutInflateAloneWithLibpngsRows) {
  struct Case {
    std::string name;
    HGLOBAL block;
  };
  const Case blocks[] = {
      {"rgb8 512²", CorpusBlock(kvt::bench::Kind::rgb8, 512)},
      {"screenshot 512²", CorpusBlock(kvt::bench::Kind::screenshot, 512)},
      {"indexed8 512²", CorpusBlock(kvt::bench::Kind::indexed8, 512)},
      {"mono1 1024²", CorpusBlock(kvt::bench::Kind::mono1, 1024)},
      {"4-bit noise 3001 x 400", MakeFilledBlock(4, 3001, 400, 4)},
      {"24-bit tied rows 900 x 333", TiedBlock(900, 333)},
      {"24-bit, one pixel wide", LargeTruecolourBlock(1, 30000)},
      {"24-bit, rows longer than a segment", LargeTruecolourBlock(100000, 9)},
  };
  constexpr size_t KiB = 1024;
  const kvt::ImageCut cuts[] = {
      {20 * KiB, 100 * KiB},  // segments smaller than the window
      {64 * KiB, 64 * KiB},   // a segment a part
      {256 * KiB, 300 * KiB},
      {256 * KiB, 1},  // a part a row
  };
  for (const Case& c : blocks) {
    ASSERT_NE(c.block, nullptr) << c.name;
    const Bytes libpng_data =
        kvt::test::Inflate(kvt::test::JoinIdat(kvt::test::SplitChunks(LibpngFileOf(c.block))));
    for (const kvt::ImageCut& cut : cuts) {
      SCOPED_TRACE(testing::Message() << c.name << ", segments of " << cut.segment_bytes
                                      << " bytes, parts of " << cut.part_bytes);
      const Bytes stream = StreamOf(c.block, cut, 4);
      const uint32_t part_rows = PartRowsOf(c.block, cut);
      ExpectIndependentParts(stream, c.block, part_rows);
      ExpectLibpngsRows(kvt::test::Inflate(stream), libpng_data, c.block, part_rows);
      for (unsigned threads : {1u, 3u}) {
        EXPECT_EQ(StreamOf(c.block, cut, threads), stream) << threads << " threads";
      }
    }
    GlobalFree(c.block);
  }
}

// A reader that finds P parts takes ceil(height / P) rows a part: that must be the cut
// that made them, whatever the height and the number the write asked for.
TEST(SegmentCut, TheNumberOfPartsGivesBackTheirRows) {
  for (uint32_t height = 1; height <= 600; ++height) {
    for (uint32_t asked = 1; asked <= height; ++asked) {
      const uint32_t rows = kvt::RowsPerPart(height, asked);
      const uint32_t parts = (height - 1) / rows + 1;
      ASSERT_EQ(kvt::RowsPerPart(height, parts), rows) << height << " rows, " << asked << " asked";
      ASSERT_GT(height, (parts - 1) * rows) << "the last part has rows";
    }
  }
}

// The write's cut.  Segments: truecolour data at 256 KiB; indexed data too when it fits
// in one segment (then the file is libpng's), and at 64 KiB when it does not, so that its
// fast segments keep the threads busy.  Parts: 4 MiB of truecolour and 1 MiB of indexed
// filtered data at least, as many as fit, their rows shared out evenly; an image of less
// is one part.
TEST(SegmentCut, SegmentsAndPartsByKindAndSize) {
  constexpr size_t kCoarse = size_t{256} << 10;
  constexpr size_t kFine = size_t{64} << 10;
  constexpr size_t MiB = size_t{1} << 20;
  const struct {
    uint16_t bits;
    uint32_t width;
    uint32_t height;
    size_t segment;
    uint32_t part_rows;
  } cases[] = {
      {24, 4096, 4096, kCoarse, 342},  // 12 parts of 4 MiB at least
      {24, 1, 1, kCoarse, 1},          {24, 1024, 1024, kCoarse, 1024},
      {24, 2795, 1000, kCoarse, 1000},  // 8,386 bytes a row: just under two parts
      {24, 2796, 1000, kCoarse, 500},   // just over
      {24, 65535, 65535, kCoarse, 22},  // 3,072 parts
      {8, 1023, 256, kCoarse, 256},     // 262,144 bytes with the filter bytes: one segment
      {8, 1023, 257, kFine, 257},       // one row more
      {8, 4096, 4096, kFine, 256},      // 16 parts
      {8, 2096, 1000, kFine, 1000},    {8, 2097, 1000, kFine, 500},
      {4, 2046, 256, kCoarse, 256},  // 1,024 bytes a row with the filter byte
      {4, 2046, 257, kFine, 257},      {1, 8184, 256, kCoarse, 256},
      {1, 8184, 257, kFine, 257},      {1, 4096, 4096, kFine, 2048},
      {1, 65535, 65535, kFine, 128},   {8, 300000, 1, kFine, 1},  // one row longer than a segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    const kvt::ImageRows image{nullptr, c.width, c.height, c.bits};
    const kvt::ImageCut cut = kvt::CutFor(image);
    EXPECT_EQ(cut.segment_bytes, c.segment);
    EXPECT_EQ(cut.part_bytes, c.bits == 24 ? 4 * MiB : MiB);
    const uint64_t filtered_row = (uint64_t{c.bits} * c.width + 7) / 8 + 1;
    EXPECT_EQ(kvt::PartRows(c.height, filtered_row, cut.part_bytes), c.part_rows);
  }
}

// Memory that runs out for any worker but the first leaves the write to fewer workers,
// down to the calling thread alone: the same file.  Only the first worker's memory (and
// the records they share) is a write error, and that is exactly what a write on one
// thread allocates for the image data.
TEST_F(ParallelWrite, MemoryForFewerWorkersGivesTheSameFile) {
  HGLOBAL block = LargeTruecolourBlock(300, 1200);  // five segments
  ASSERT_GT(FilteredBytes(block), 4 * kvt::kSegmentBytes);
  kvt::test::TempDir dir;
  const std::string path = dir.Path("sweep.png");
  const Bytes clean = ModuleFileOf(block, "1");
  // Failed image data allocations by site, for a write on `threads` threads.
  auto sweep = [&](const char* threads, uint64_t* first_worker, uint64_t* later_workers) {
    kvt::test::ScopedEnvironment setting("KVTPNG32_THREADS", threads);
    WORD result = 0;
    kvt::test::SweepAllocations(
        [&] { result = PNGWriteGraphicFile(path.c_str(), block); },
        [&](const kvt::test::SweepRun& run) {
          const WORD code = PNGGetLastError();
          if (run.reached && run.site == kvt::AllocationSite::image_write) {
            ++*first_worker;
            EXPECT_EQ(code, KVTPNG32_WRITE_ERROR) << "allocation " << run.k;
            return;
          }
          if (!run.reached || run.site == kvt::AllocationSite::worker_memory) {
            if (run.reached) ++*later_workers;
            ASSERT_EQ(result, 1) << "allocation " << run.k << ", code " << code;
            EXPECT_TRUE(SamePngFile(kvt::test::ReadFile(path), clean, "the one-thread write's"))
                << "allocation " << run.k;
          }
          std::remove(path.c_str());
        });
  };
  uint64_t alone_first = 0, alone_later = 0, first = 0, later = 0;
  sweep("1", &alone_first, &alone_later);
  sweep("4", &first, &later);
  EXPECT_GT(alone_first, 0u);
  EXPECT_EQ(alone_later, 0u) << "one thread has no later worker";
  EXPECT_EQ(first, alone_first) << "the first worker's memory is what one thread needs";
  // Three later workers, each with a row buffer and zlib's memory for its stream.
  EXPECT_GE(later, 3u * 2u);
  GlobalFree(block);
}

TEST(WriteThreads, TheVariableCountsUpToTheCapAndElseTheProcessors) {
  const unsigned processors = kvt::ProcessorCount();
  ASSERT_GE(processors, 1u);
  const unsigned fallback = std::min(processors, kvt::kMostWriteThreads);
  // Values of 16 characters and more, which a fixed buffer would cut or refuse, among them.
  const std::string zeros(4096, '0');
  const std::string long_seven = zeros + "7";
  const std::string long_zero = zeros;
  const std::string huge(300, '9');
  const std::string long_spaced = std::string(20, '0') + " 7";
  const std::string long_signed = "+" + std::string(20, '0') + "7";
  const std::string long_letter = std::string(30, '1') + "x";
  const std::string zero_then_many = "0" + std::string(40, '5');
  const struct {
    const char* value;
    unsigned threads;
  } cases[] = {{"1", 1},
               {"2", 2},
               {"31", 31},
               {"32", 32},
               {"33", 32},
               {"64", 32},
               {"99999999999", 32},
               {"007", 7},
               {"000000000000003", 3},    // 15 characters
               {"0000000000000003", 3},   // 16
               {"00000000000000005", 5},  // 17
               {long_seven.c_str(), 7},
               {huge.c_str(), 32},
               {"18446744073709551617", 32},  // 2^64 + 1
               {"4294967297", 32},            // 2^32 + 1
               {zero_then_many.c_str(), 32},
               {"0", fallback},
               {"0000000000000000", fallback},
               {long_zero.c_str(), fallback},
               {"", fallback},
               {"-3", fallback},
               {"+3", fallback},
               {"-0000000000000003", fallback},
               {long_signed.c_str(), fallback},
               {"4x", fallback},
               {" 4", fallback},
               {"4 ", fallback},
               {"\t4", fallback},
               {long_spaced.c_str(), fallback},
               {long_letter.c_str(), fallback},
               {"3.0", fallback},
               {"0x10", fallback},
               {nullptr, fallback}};
  for (const auto& c : cases) {
    kvt::test::ScopedEnvironment setting("KVTPNG32_THREADS", c.value);
    EXPECT_EQ(kvt::WriteThreads(), c.threads)
        << (c.value ? std::string(c.value).substr(0, 60) : "(unset)") << " ("
        << (c.value ? std::strlen(c.value) : 0) << " characters)";
  }
}

}  // namespace
