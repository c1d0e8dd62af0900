// Size limits against small files that declare large images or large chunks.
//
// Refused sizes cost nothing: no block, no row buffer, no large allocation.  The largest
// sizes that are allowed cost their block, which is zero-filled lazily, and nothing in
// proportion to the image beside it: a small file touches only the pages its few rows
// reach.  Chunks that declare more data than the file holds allocate nothing for it.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "blocks.h"
#include "dib_layout.h"
#include "dib_model.h"
#include "holdings.h"
#include "png_builder.h"
#include "process.h"
#include "same_block.h"
#include "seams.h"
#include "test_files.h"

namespace kvt::test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// libpng's working set for a row of 65,535 pixels of 16-bit RGBA, its zlib stream and
// bookkeeping stay well below this.
constexpr uint64_t kWorkingSet = 4 * kMiB;
// Pages a small file can make the process touch (its few rows, libpng's buffers, the
// sanitizer's own bookkeeping for a large block).
constexpr uint64_t kTouchedPages = 96 * kMiB;

const std::vector<uint8_t> kTwoColours = {0, 0, 0, 255, 255, 255};

// A file of a few hundred bytes: the header, a palette where needed, and one IDAT with a
// handful of zero rows.
std::vector<uint8_t> SmallFileDeclaring(uint32_t width, uint32_t height, uint8_t depth,
                                        uint8_t color_type) {
  std::vector<uint8_t> file = PngSignature();
  const std::vector<uint8_t> ihdr = Chunk("IHDR", IhdrData(width, height, depth, color_type, 0));
  file.insert(file.end(), ihdr.begin(), ihdr.end());
  if (color_type == kPalette) {
    const std::vector<uint8_t> plte = Chunk("PLTE", kTwoColours);
    file.insert(file.end(), plte.begin(), plte.end());
  }
  const std::vector<uint8_t> idat = Chunk("IDAT", Deflate(std::vector<uint8_t>(4096, 0), 9));
  const std::vector<uint8_t> iend = Chunk("IEND", {});
  file.insert(file.end(), idat.begin(), idat.end());
  file.insert(file.end(), iend.begin(), iend.end());
  return file;
}

struct Call {
  HGLOBAL block;
  WORD code;
  MemoryUse memory;
  uint64_t block_bytes;  // GlobalSize of the largest block made, while alive
};

Call Measure(bool query, const std::string& path) {
  StartMeasuringMemory();
  HGLOBAL block = query ? PNGGetFileInformation(path.c_str()) : PNGReadGraphicFile(path.c_str());
  const WORD code = PNGGetLastError();
  const MemoryUse memory = StopMeasuringMemory();
  return Call{block, code, memory, block ? GlobalSize(block) : 0};
}

void Describe(const std::string& what, const Call& call) {
  std::cout << "[ limits   ] " << what << ": code " << call.code << ", largest allocation "
            << call.memory.largest_allocation << " B, peak heap +" << call.memory.peak_heap_growth
            << " B, peak resident +" << call.memory.peak_resident_growth << " B\n";
}

// Sizes the block cannot take, also beyond libpng's own limit of 1,000,000 pixels and up
// to the largest PNG allows: MemoryError from both operations, decided from the header.
// Blocks hold at most 65,535 pixels either way and 4,294,967,295 bytes in all.  A width
// beyond 2^31 - 1 is no PNG: the read calls it a format error.
TEST(Limits, RefusedSizesCostNothing) {
  struct Case {
    uint32_t width, height;
    uint8_t depth, color_type;
    WORD read_outcome = KVTPNG32_MEMORY_ERROR;
  };
  const Case cases[] = {
      {65536, 1, 1, kGray},
      {65536, 1, 8, kGray},
      {1, 65536, 1, kGray},
      {1, 65536, 8, kGray},
      {65536, 65536, 8, kGray},
      {1000001, 1, 1, kGray},
      {1000001, 1, 8, kGray},
      {1, 1000001, 8, kRgb},
      {1, 0x7FFFFFFF, 1, kGray},
      {0x7FFFFFFF, 0x7FFFFFFF, 16, kRgba},
      {65535, 21846, 8, kRgb},    // 24 bits, 196,608-byte rows: one row more than 4 GB allows
      {65535, 65535, 16, kGray},  // 24-bit grey: 12 GB
      {65535, 65535, 8, kGrayAlpha},
      {65535, 65535, 16, kGrayAlpha},
      {0x80000000u, 1, 8, kGray, KVTPNG32_FORMAT_ERROR},
  };
  TempDir dir;
  const std::string path = dir.Path("large.png");
  const Holdings before = Now();
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " type " +
                             std::to_string(c.color_type) + " depth " + std::to_string(c.depth);
    SCOPED_TRACE(name);
    WriteFile(path, SmallFileDeclaring(c.width, c.height, c.depth, c.color_type));
    for (bool query : {true, false}) {
      const uint64_t blocks = LiveGlobalBlocks();
      FailNthAllocation(0);
      const Call call = Measure(query, path);
      const uint64_t allocations = AllocationsSeen();
      EXPECT_EQ(call.block, nullptr);
      EXPECT_EQ(call.code, query ? KVTPNG32_MEMORY_ERROR : c.read_outcome);
      EXPECT_EQ(LiveGlobalBlocks(), blocks);
      EXPECT_LT(allocations, 40u) << "no row machinery was started";
      if (call.memory.measured) {
        EXPECT_LT(call.memory.largest_allocation, 64 * 1024u);
        EXPECT_LT(call.memory.peak_heap_growth, kMiB);
      }
      Describe((query ? "query " : "read ") + name, call);
    }
  }
  EXPECT_EQ(Now(), before);
}

// The largest sizes allowed, in a file of a few hundred bytes.  The query gives the full
// header and colour table; the read makes the legal block (up to 4 GB), decodes what the
// file holds and fails on the missing rows: beside the block it allocates no more than
// libpng's working set, and the pages it touches are a tiny part of the block, which is
// zero-filled lazily.  The block is measured apart: GlobalSize while it lives is not seen
// here, so its size is computed.
TEST(Limits, TheLargestAllowedSizesCostOnlyTheirBlock) {
  struct Case {
    uint32_t width, height;
    uint8_t depth, color_type;
  };
  const uint32_t tallest_24 = static_cast<uint32_t>((UINT32_MAX - 40ull) / 196608);  // 21845
  const Case cases[] = {
      {65535, 65535, 1, kGray},       {65535, 65535, 1, kPalette}, {65535, 65535, 2, kPalette},
      {65535, 65535, 8, kGray},      // 4,294,902,824 bytes: just inside 32 bits
      {65535, 16384, 8, kGray},      // 1 GB
      {65535, tallest_24, 8, kRgb},  // 4,294,901,800 bytes: the largest 24-bit block
      {65535, tallest_24, 16, kRgba},
  };
  TempDir dir;
  const std::string path = dir.Path("largest.png");
  const Holdings before = Now();
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " type " +
                             std::to_string(c.color_type) + " depth " + std::to_string(c.depth);
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = SmallFileDeclaring(c.width, c.height, c.depth, c.color_type);
    ASSERT_LT(file.size(), 1024u);
    WriteFile(path, file);
    PngImage described;  // the image the file declares, for the model
    described.width = c.width;
    described.height = c.height;
    described.bit_depth = c.depth;
    described.color_type = c.color_type;
    if (c.color_type == kPalette) described.palette = kTwoColours;
    const std::vector<uint8_t> header_block = ExpectedHeaderBlock(described);
    const uint64_t legal_block = DeclaredBlockBytes(HeaderOf(header_block));
    ASSERT_LE(legal_block, UINT32_MAX);

    const Call query = Measure(true, path);
    ASSERT_NE(query.block, nullptr) << "code " << query.code;
    EXPECT_TRUE(SameBlock(BlockContents(query.block), header_block));
    GlobalFree(query.block);
    if (query.memory.measured) {
      EXPECT_LT(query.memory.largest_allocation, 64 * 1024u);
    }
    Describe("query " + name, query);

    const Call read = Measure(false, path);
    EXPECT_EQ(read.block, nullptr);
    EXPECT_EQ(read.code, KVTPNG32_FORMAT_ERROR) << "the file holds a few rows only";
    // The block comes from the heap or from a mapping of its own; either way nothing else
    // comes near its size.
    const bool block_on_heap = read.memory.largest_allocation == legal_block;
    if (read.memory.measured) {
      EXPECT_TRUE(block_on_heap || read.memory.largest_allocation < kWorkingSet)
          << "largest allocation " << read.memory.largest_allocation;
      EXPECT_LT(read.memory.peak_heap_growth, (block_on_heap ? legal_block : 0) + kWorkingSet);
    }
    // A block from the sanitizer's heap has its shadow written, a byte for every eight.
    const uint64_t shadow = block_on_heap && UnderSanitizerAllocator() ? legal_block / 8 : 0;
    EXPECT_LT(read.memory.peak_resident_growth, kTouchedPages + shadow)
        << "a small file touched much of a " << legal_block << "-byte block";
    Describe("read " + name + " (block " + std::to_string(legal_block) + " B)", read);
  }
  EXPECT_EQ(Now(), before);
}

// The widest image a block holds reads in full.
TEST(Limits, TheWidestImageReadsInFull) {
  PngImage widest;
  widest.width = 65535;
  widest.bit_depth = 1;
  for (uint32_t x = 0; x < widest.width; ++x) widest.samples.push_back((x * 5 / 3) & 1);
  TempDir dir;
  WriteFile(dir.Path("wide.png"), EncodePng(widest));
  const Returned wide = ReadBlock(dir.Path("wide.png"));
  EXPECT_EQ(wide.outcome, KVTPNG32_NO_ERROR);
  EXPECT_TRUE(SameBlock(wide.bytes, ExpectedBlock(widest)));
}

// Ancillary chunks whose declared length is far beyond the file: libpng would size a
// zero-filled buffer from the length before reading the data.  Each file is under 100
// bytes and declares 2 GB.
TEST(Limits, ChunksThatClaimGigabytesAllocateNothing) {
  TempDir dir;
  const std::string path = dir.Path("claims.png");
  const Holdings before = Now();
  for (const char* type :
       {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL", "eXIf", "iCCP", "prVt"}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> file = PngSignature();
    const std::vector<uint8_t> ihdr = Chunk("IHDR", IhdrData(1, 1, 8, kGray, 0));
    file.insert(file.end(), ihdr.begin(), ihdr.end());
    PutU32(file, 0x7FFFFFFF);
    file.insert(file.end(), type, type + 4);
    const char data[] = "key\0\0abcdefgh";
    file.insert(file.end(), data, data + sizeof data);
    WriteFile(path, file);
    for (bool query : {true, false}) {
      const Call call = Measure(query, path);
      EXPECT_EQ(call.block, nullptr);
      EXPECT_EQ(call.code, query ? KVTPNG32_MEMORY_ERROR : KVTPNG32_FORMAT_ERROR);
      if (call.memory.measured) {
        EXPECT_LT(call.memory.largest_allocation, 2 * kMiB);
      }
      EXPECT_LT(call.memory.peak_resident_growth, 32 * kMiB);
      Describe(std::string(query ? "query " : "read ") + type + " claiming 2 GB", call);
    }
  }
  EXPECT_EQ(Now(), before);
}

// The module does no colour management: an iCCP chunk is skipped unread whatever its
// profile holds, so the image reads to the block the model gives it, and
// nothing is inflated: a valid profile of 600 KB would otherwise cost its whole size.
TEST(Limits, ProfilesAreNeverRead) {
  PngImage image;
  image.width = 3;
  image.height = 2;
  image.color_type = kRgb;
  image.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::vector<uint8_t> plain = EncodePng(image);
  const size_t ihdr_end = 8 + 12 + 13;

  const std::vector<uint8_t> valid = IccpData(IccProfile("RGB ", 600 * 1024));
  std::vector<uint8_t> damaged = valid;  // the deflate stream broken, the CRC right
  for (size_t i = 20; i < 40; ++i) damaged[i] ^= 0x5A;
  std::vector<uint8_t> cut = valid;  // the profile's data ends early
  cut.resize(cut.size() / 2);
  std::vector<uint8_t> bad_crc = Chunk("iCCP", valid);
  bad_crc.back() ^= 0x01;
  const struct {
    const char* name;
    std::vector<uint8_t> chunk;
  } cases[] = {
      {"valid, 600 KB", Chunk("iCCP", valid)},
      {"declaring 16 MB", Chunk("iCCP", IccpData(IccProfile("RGB ", 16 * kMiB)))},
      {"damaged compressed data", Chunk("iCCP", damaged)},
      {"cut short", Chunk("iCCP", cut)},
      {"bad CRC", bad_crc},
      {"a profile for greyscale", Chunk("iCCP", IccpData(IccProfile("GRAY", 132)))},
  };

  TempDir dir;
  const std::vector<uint8_t> expected = ExpectedBlock(image);
  const std::vector<uint8_t> expected_header = ExpectedHeaderBlock(image);
  const Holdings before = Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path("profile.png");
    WriteFile(path, InsertBytes(plain, ihdr_end, c.chunk));
    for (bool query : {true, false}) {
      const Call call = Measure(query, path);
      ASSERT_NE(call.block, nullptr) << "code " << call.code;
      EXPECT_TRUE(SameBlock(BlockContents(call.block), query ? expected_header : expected));
      if (call.memory.measured) {
        EXPECT_LT(call.memory.largest_allocation, 64 * 1024u);
      }
      Describe(std::string(query ? "query, profile " : "read, profile ") + c.name, call);
      GlobalFree(call.block);
    }
  }
  EXPECT_EQ(Now(), before);
}

// The chunks the read skips unread change nothing in the block.
TEST(Limits, SkippedChunksDoNotChangeTheBlock) {
  PngImage image;
  image.width = 4;
  image.height = 3;
  image.color_type = kPalette;
  image.bit_depth = 4;
  image.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  image.samples = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
  const std::vector<uint8_t> expected = ExpectedBlock(image);
  image.text_before = {std::string("Title\0a title", 13), std::string("Author\0someone", 14)};
  std::vector<uint8_t> with_text = EncodePng(image);
  std::vector<uint8_t> ztxt = {'k', 0, 0};
  const std::vector<uint8_t> compressed = Deflate(std::vector<uint8_t>(100000, 'x'), 9);
  ztxt.insert(ztxt.end(), compressed.begin(), compressed.end());
  const std::vector<uint8_t> after = Chunk("zTXt", ztxt);
  with_text.insert(with_text.end() - 12, after.begin(), after.end());

  TempDir dir;
  WriteFile(dir.Path("text.png"), with_text);
  EXPECT_TRUE(SameBlock(QueryBlock(dir.Path("text.png")).bytes, HeaderBlockOf(expected)));
  EXPECT_TRUE(SameBlock(ReadBlock(dir.Path("text.png")).bytes, expected));
}

}  // namespace
}  // namespace kvt::test
