// The write's own image data against libpng's.  libpng itself is the reference
// (libpng_writer.h), driven with the module's settings (its adaptive filters, level 6,
// window 15, memory level 8, the strategy by colour type, 8,192-byte IDAT chunks).  An
// image of one segment must give libpng's file byte for byte; a larger one the same data
// once inflated, in IDAT chunks of the same size, at most 0.5 % more of them; and no
// image's bytes may depend on the number of threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "blocks.h"
#include "corpus.h"
#include "dib_layout.h"
#include "image_write.h"
#include "kvtpng32.h"
#include "libpng_writer.h"
#include "png_chunks.h"
#include "same_png.h"
#include "seams.h"
#include "sweep.h"
#include "test_files.h"
#include "thread_count.h"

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

// The module's cut of the block's filtered data into segments.
size_t CutOf(HGLOBAL block) {
  const BITMAPINFOHEADER h = kvt::test::HeaderOf(block);
  const kvt::ImageRows image{nullptr, static_cast<uint32_t>(h.biWidth),
                             static_cast<uint32_t>(h.biHeight), h.biBitCount};
  return kvt::SegmentBytesFor(image);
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
  EXPECT_TRUE(kvt::test::SameImageData(our_data, their_data, RowBytes(block), "libpng"));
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
  const size_t boundaries = (our_data.size() - 1) / CutOf(block);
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
    HGLOBAL block = CorpusBlock(kind, kind == kvt::bench::Kind::mono1 ? 2048 : 1024);
    const Bytes serial = ModuleFileOf(block, "1");
    for (const char* threads : std::initializer_list<const char*>{"2", "3", "5", "8", "32", "64",
                                                                  "0", "", "many", nullptr}) {
      EXPECT_TRUE(SamePngFile(ModuleFileOf(block, threads), serial, "one thread's"))
          << "KVTPNG32_THREADS=" << (threads ? threads : "(unset)");
    }
    GlobalFree(block);
  }
}

// Truecolour data is cut at 256 KiB; indexed data too when it fits in one segment (then
// the file is libpng's), and at 64 KiB when it does not, so that its fast segments keep
// the threads busy.
TEST(SegmentCut, FinerForIndexedImagesOfMoreThanOneSegment) {
  constexpr size_t kCoarse = size_t{256} << 10;
  constexpr size_t kFine = size_t{64} << 10;
  const struct {
    uint16_t bits;
    uint32_t width;
    uint32_t height;
    size_t cut;
  } cases[] = {
      {24, 4096, 4096, kCoarse}, {24, 1, 1, kCoarse},
      {8, 1023, 256, kCoarse},  // 262,144 bytes with the filter bytes: one segment
      {8, 1023, 257, kFine},    // one row more
      {8, 4096, 4096, kFine},    {4, 2046, 256, kCoarse},  // 1,024 bytes a row with the filter byte
      {4, 2046, 257, kFine},     {1, 8184, 256, kCoarse},
      {1, 8184, 257, kFine},     {1, 65535, 65535, kFine},
      {8, 300000, 1, kFine},  // one row longer than a segment
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvt::SegmentBytesFor({nullptr, c.width, c.height, c.bits}), c.cut)
        << c.bits << " bits, " << c.width << " x " << c.height;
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
