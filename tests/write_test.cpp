// PNGWriteGraphicFile: the files it writes, taken apart chunk by chunk.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "blocks.h"
#include "dib.h"
#include "dib_layout.h"
#include "dib_model.h"
#include "kvtpng32.h"
#include "libpng_writer.h"
#include "png_chunks.h"
#include "png_difference.h"
#include "same_block.h"
#include "same_png.h"
#include "seams.h"
#include "test_files.h"
#include "written_file.h"

namespace {

using kvt::test::BlockContents;
using kvt::test::ExpectedPalette;
using kvt::test::ExpectedRows;
using kvt::test::FilterTypeName;
using kvt::test::LockCount;
using kvt::test::MakeFilledBlock;
using kvt::test::PngChunk;

// Filled in by CheckFileHoldsBlock. The chunks stay empty when the file cannot be split, so a test
// that indexes them has to assert their number first.
struct Written {
  std::vector<uint8_t> file;
  std::vector<PngChunk> chunks;
  std::vector<uint8_t> filters;  // the filter type of each row
};

// Checks everything a written file must hold for `block` (WrittenFileDifference); indexed
// rows go unfiltered.
void CheckFileHoldsBlock(const std::string& path, HGLOBAL block, Written* written) {
  const std::vector<uint8_t> bytes = BlockContents(block);
  // The bytes are read once and shared by the checks below, so the comparison and the chunk split
  // judge the same content.
  written->file = kvt::test::ReadFile(path);
  EXPECT_EQ(kvt::test::WrittenFileDifference(written->file, bytes, &written->filters), "");
  // An ASSERT in a helper returns from the helper alone: after a failed split the calling test
  // carries on, with no chunks.
  ASSERT_NO_THROW(written->chunks = kvt::test::SplitChunks(written->file));
  if (kvt::test::HeaderOf(bytes).biBitCount <= 8) {
    for (uint8_t filter : written->filters) EXPECT_EQ(filter, 0) << "indexed rows go unfiltered";
  }
}

// A 24-bit block of `rows`, given top first as red-green-blue bytes.
HGLOBAL RgbBlock(const std::vector<std::vector<uint8_t>>& rows) {
  // Needs at least one row, with every row as long as the first and a multiple of three bytes. Six
  // bytes, for instance, make a width of 2.
  const auto width = static_cast<int32_t>(rows[0].size() / 3);
  const auto height = static_cast<int32_t>(rows.size());
  kvt::test::BlockShape shape{24, width, height};
  // The loop below writes pixel bytes only, so the header and the padding at the end of each row
  // keep what MakeBlockBytes put there.
  shape.zero_pixels = true;
  std::vector<uint8_t> bytes = kvt::test::MakeBlockBytes(shape);
  const uint64_t stride = kvt::test::StrideOf(24, static_cast<uint64_t>(width));
  for (size_t y = 0; y < rows.size(); ++y) {
    // Rows are stored bottom-up. With two rows of two pixels the stride is 8, so the top row (y =
    // 0) lands 8 bytes past the header and the second row right behind the header.
    uint8_t* stored = &bytes[kvt::test::kInfoHeaderBytes + stride * (rows.size() - 1 - y)];
    for (size_t i = 0; i < rows[y].size(); i += 3) {
      // Red and blue change places: the block stores a pixel as blue, green, red.
      stored[i] = rows[y][i + 2];
      stored[i + 1] = rows[y][i + 1];
      stored[i + 2] = rows[y][i];
    }
  }
  return kvt::test::BlockFrom(bytes);
}

// gtest builds a new fixture for each test, so no test sees files another one left in its folder.
// Within a test, loops reuse one file name and each pass writes over the file of the pass before.
class Write : public testing::Test {
 protected:
  // Runs after each test body, so a libpng allocation left behind by any call is reported against
  // the test that made it.
  void TearDown() override { EXPECT_EQ(kvt::LiveHeapBlocks(), 0) << "libpng's memory is released"; }
  kvt::test::TempDir dir;
};

TEST_F(Write, EachBitCountGivesItsFileAndLeavesTheBlockAsItWas) {
  // The sizes cover rows that end inside a byte and rows that need padding: 33 one-bit pixels take
  // 5 bytes in an 8-byte stored row, and 13 truecolour pixels take 39 bytes in a 40-byte one.
  // Single-pixel images are the lower limit.
  const struct {
    uint16_t bits, width, height;
  } cases[] = {{1, 3, 5}, {1, 1, 1}, {1, 33, 4}, {4, 5, 3},  {4, 1, 2},
               {8, 7, 6}, {8, 1, 1}, {24, 2, 2}, {24, 1, 1}, {24, 13, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    HGLOBAL block = MakeFilledBlock(c.bits, c.width, c.height, c.width * 131u + c.bits);
    ASSERT_NE(block, nullptr);
    GlobalLock(block);  // the caller's own lock must survive the call
    const std::vector<uint8_t> before = BlockContents(block);
    const std::string path = dir.Path("image.png");
    EXPECT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_NO_ERROR);
    // The one lock left is the test's own. A lock the call forgot to release would give 2, one
    // release too many 0.
    EXPECT_EQ(LockCount(block), 1u);
    EXPECT_TRUE(kvt::test::SameBlock(BlockContents(block), before)) << "the block is only read";
    Written written;
    CheckFileHoldsBlock(path, block, &written);
    // Exactly one entry means the call leaves no temporary or partial file beside its result.
    EXPECT_EQ(kvt::test::ListFolder(dir.path), std::vector<std::string>{"image.png"});
    GlobalUnlock(block);
    GlobalFree(block);
  }
}

TEST_F(Write, TwoByTwoTruecolourFile) {
  // The smallest truecolour case written out by hand: block rows bottom-up, pixels
  // blue-green-red, each row padded to 8 bytes.
  HGLOBAL block = kvt::CreateDib(2, 2, nullptr, 24);
  ASSERT_NE(block, nullptr);
  // The pixels start straight after the 40-byte header, as this 24-bit block has no colour table.
  auto* pixels = static_cast<uint8_t*>(GlobalLock(block)) + 40;
  const uint8_t stored[16] = {1, 2, 3, 4,  5,  6,  0, 0,  // bottom row
                              7, 8, 9, 10, 11, 12, 0, 0};
  std::memcpy(pixels, stored, sizeof stored);
  GlobalUnlock(block);
  const std::string path = dir.Path("two.png");
  ASSERT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
  Written written;
  CheckFileHoldsBlock(path, block, &written);
  // The second stored row is the top of the image, and each pixel is reversed: stored 7, 8, 9 is
  // read as red 9, green 8, blue 7.
  const std::vector<std::vector<uint8_t>> top_first = {{9, 8, 7, 12, 11, 10}, {3, 2, 1, 6, 5, 4}};
  EXPECT_EQ(ExpectedRows(BlockContents(block)), top_first);
  // IHDR, one IDAT and IEND: truecolour needs no PLTE, and this little data fits one IDAT. The
  // ASSERT also protects the index below.
  ASSERT_EQ(written.chunks.size(), 3u);
  // Width 2 and height 2 as big-endian 32-bit numbers, then bit depth 8, colour type 2
  // (truecolour), and zero for compression method, filter method and no interlacing.
  const std::vector<uint8_t> ihdr = {0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0};
  EXPECT_EQ(written.chunks[0].data, ihdr);
  GlobalFree(block);
}

// The filter types of a written file's rows, through the tests' own unfilter.
std::vector<uint8_t> FilterTypesOf(const std::vector<uint8_t>& file,
                                   const std::vector<uint8_t>& block) {
  std::vector<uint8_t> filters;
  // EXPECT, since gtest's ASSERT macros work only in functions returning void. After a mismatch
  // the list may be incomplete, which is why the caller compares the lengths before indexing.
  EXPECT_EQ(kvt::test::WrittenFileDifference(file, block, &filters), "");
  return filters;
}

// The module's file of `block` against libpng's (libpng_writer.h): the same bytes, and row
// by row the same filter type.
void ExpectLibpngsFilterTypes(const std::string& path, HGLOBAL block) {
  const std::vector<uint8_t> bytes = BlockContents(block);
  const std::vector<uint8_t> ours = kvt::test::ReadFile(path);
  // An empty result stands for a block libpng could not write, and is ruled out before anything is
  // compared with it.
  const std::vector<uint8_t> theirs = kvt::test::LibpngFileOf(bytes);
  ASSERT_FALSE(theirs.empty()) << "libpng cannot write the block";
  const std::vector<uint8_t> our_filters = FilterTypesOf(ours, bytes);
  const std::vector<uint8_t> their_filters = FilterTypesOf(theirs, bytes);
  ASSERT_EQ(our_filters.size(), their_filters.size());
  // Rows are compared before the whole files, so a failure names the row and both filter types
  // instead of just a differing compressed byte.
  for (size_t y = 0; y < our_filters.size(); ++y) {
    if (our_filters[y] == their_filters[y]) continue;
    ADD_FAILURE() << "row " << y << ": " << FilterTypeName(our_filters[y]) << ", libpng "
                  << FilterTypeName(their_filters[y]);
  }
  EXPECT_TRUE(kvt::test::SamePngFile(ours, theirs, "libpng"));
}

TEST_F(Write, EachTruecolourRowGetsTheFilterTypeLibpngChooses) {
  HGLOBAL block = MakeFilledBlock(24, 61, 40, 7, true);
  ASSERT_NE(block, nullptr);
  const std::string path = dir.Path("smooth.png");
  ASSERT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
  Written written;
  CheckFileHoldsBlock(path, block, &written);
  const std::set<uint8_t> used(written.filters.begin(), written.filters.end());
  // Guards the comparison below: if nearly all rows took the same type, agreeing with libpng would
  // say little about the choice.
  EXPECT_GE(used.size(), 3u) << "rows of different kinds choose different filters";
  ExpectLibpngsFilterTypes(path, block);
  GlobalFree(block);
}

// libpng's weight of a filtered byte, its distance from zero with 128 and up negative, and
// the five sums of a row of 8-bit RGB: what the choice of a filter type compares.
uint32_t Weight(int filtered) {
  // The cast wraps modulo 256, as PNG filtering does, so negative differences are welcome: -3
  // becomes 253 and weighs 3, while 128 weighs 128.
  const auto byte = static_cast<uint8_t>(filtered);
  return byte < 128 ? byte : 256u - byte;
}

// The index into the result is the PNG filter type: 0 none, 1 sub, 2 up, 3 average, 4 Paeth. The
// row above must be at least as long as the row itself.
std::array<uint32_t, 5> FilterSums(const std::vector<uint8_t>& row,
                                   const std::vector<uint8_t>& above) {
  std::array<uint32_t, 5> sums{};
  for (size_t i = 0; i < row.size(); ++i) {
    const int x = row[i];
    // The left neighbour is the same channel one pixel back, hence 3 bytes. The first pixel has
    // none and uses 0, for the upper-left neighbour too.
    const int a = i >= 3 ? row[i - 3] : 0;
    const int b = above[i];
    const int c = i >= 3 ? above[i - 3] : 0;
    // With the estimate p = a + b - c, the distances to a, b and c reduce to these three
    // expressions. They stay in int because p can lie outside 0 to 255.
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    // Equal distances prefer left, then above, then upper left. PNG fixes this order, and another
    // one would give different Paeth sums.
    const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    sums[0] += Weight(x);
    sums[1] += Weight(x - a);
    sums[2] += Weight(x - b);
    // Neither neighbour is negative, so the integer division rounds down as the average filter
    // requires.
    sums[3] += Weight(x - (a + b) / 2);
    sums[4] += Weight(x - paeth);
  }
  return sums;
}

// Two rows of two pixels, top first, red-green-blue, whose second row's smallest sums are
// those of exactly the `tied` types: each pair of types, three and all five at once.  A tie
// goes to the earlier type; the expectation is libpng's own choice for the same rows.
TEST_F(Write, TiedFilterSumsChooseAsLibpngDoes) {
  const struct {
    std::set<uint8_t> tied;
    std::vector<uint8_t> top, second;
  } cases[] = {
      {{0, 1}, {4, 252, 1, 2, 7, 8}, {2, 2, 0, 10, 252, 2}},
      {{0, 2}, {1, 6, 0, 1, 7, 255}, {11, 250, 254, 6, 6, 8}},
      {{0, 3}, {8, 9, 4, 3, 6, 3}, {0, 2, 4, 1, 8, 252}},
      {{0, 4}, {6, 3, 255, 4, 2, 11}, {9, 4, 7, 1, 250, 3}},
      {{1, 2}, {254, 9, 11, 11, 8, 11}, {252, 11, 5, 254, 11, 10}},
      {{1, 3}, {8, 4, 1, 8, 3, 11}, {1, 9, 6, 0, 6, 7}},
      {{1, 4}, {252, 11, 8, 6, 3, 8}, {4, 8, 4, 2, 6, 2}},
      {{2, 3}, {10, 7, 6, 4, 4, 3}, {9, 2, 6, 7, 9, 5}},
      {{2, 4}, {9, 1, 252, 2, 6, 10}, {11, 4, 10, 8, 2, 9}},
      {{3, 4}, {5, 3, 0, 8, 8, 7}, {2, 10, 3, 3, 9, 10}},
      {{0, 2, 3}, {8, 7, 7, 6, 6, 2}, {1, 5, 11, 3, 254, 2}},
      {{1, 2, 4}, {254, 11, 1, 7, 0, 255}, {3, 6, 5, 5, 7, 250}},
      {{2, 3, 4}, {8, 5, 9, 11, 255, 5}, {8, 252, 6, 6, 9, 8}},
      {{0, 1, 2, 3, 4}, {2, 9, 1, 255, 0, 5}, {252, 8, 4, 4, 11, 252}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (uint8_t type : c.tied) name += (name.empty() ? "" : " = ") + FilterTypeName(type);
    SCOPED_TRACE(name);
    // In the first case type 0 weighs 2 + 2 + 0 + 10 + 4 + 2 = 20 (252 counts as 4), and type 1
    // weighs 2 + 2 + 0 + 8 + 6 + 2 = 20. The other three sums are larger, so the tie is exactly
    // {0, 1}.
    const std::array<uint32_t, 5> sums = FilterSums(c.second, c.top);
    const uint32_t least = *std::min_element(sums.begin(), sums.end());
    std::set<uint8_t> at_least;
    for (uint8_t type = 0; type < 5; ++type) {
      if (sums[type] == least) at_least.insert(type);
    }
    // Checks the table itself: a mistyped pixel would break the tie, and the case would then pass
    // without testing one.
    ASSERT_EQ(at_least, c.tied) << "the case holds the tie it names";
    HGLOBAL block = RgbBlock({c.top, c.second});
    const std::string path = dir.Path("tied.png");
    ASSERT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
    ExpectLibpngsFilterTypes(path, block);
    GlobalFree(block);
  }
}

// Rebuilds the zlib stream from the inflated data with the settings the file must have been
// written with; the same zlib gives the very same bytes only if every setting matches.
std::vector<uint8_t> Redeflate(const std::vector<uint8_t>& raw, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15, 8, strategy), Z_OK);
  // Asked after deflateInit2, because the bound depends on the stream's settings. A buffer this
  // large lets the single Z_FINISH call below complete the stream.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(raw.size())));
  // zlib declares the input pointer non-const but does not write through it.
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper bound to the bytes produced; total_out is read before
  // deflateEnd gives up the stream's state.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(Write, LargeImagesSplitIdatAt8192BytesWithTheRequestedCompression) {
  // With one filter byte per row these hold 36120, 45100 and 25200 bytes before compression,
  // enough for several chunks. Truecolour rows are filtered and so use Z_FILTERED; indexed rows
  // are not and use the default strategy.
  const struct {
    uint16_t bits, width, height;
    int strategy;
  } cases[] = {{8, 300, 120, Z_DEFAULT_STRATEGY},
               {24, 150, 100, Z_FILTERED},
               {1, 1000, 200, Z_DEFAULT_STRATEGY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits");
    HGLOBAL block = MakeFilledBlock(c.bits, c.width, c.height, 99);
    ASSERT_NE(block, nullptr);
    const std::string path = dir.Path("large.png");
    ASSERT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
    Written written;
    CheckFileHoldsBlock(path, block, &written);
    std::vector<size_t> sizes;
    for (const PngChunk& chunk : written.chunks) {
      if (chunk.type == "IDAT") sizes.push_back(chunk.data.size());
    }
    // Three chunks give at least two full ones to check, and a list that is not empty for back()
    // below.
    ASSERT_GE(sizes.size(), 3u) << "noise does not compress below 16 KiB";
    // The last chunk is left out, since it carries whatever remains.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 8192u) << "chunk " << i;
    EXPECT_GE(sizes.back(), 1u);
    EXPECT_LE(sizes.back(), 8192u);

    const std::vector<uint8_t> stream = kvt::test::JoinIdat(written.chunks);
    // The low four bits, 8, name deflate; the high four, 7, give a window of 2 to the power 7 + 8,
    // or 32768 bytes.
    EXPECT_EQ(stream[0], 0x78) << "deflate with a 32 KiB window";
    EXPECT_EQ(stream[1] >> 6, 2) << "the level-6 (default) flag";
    EXPECT_EQ(stream, Redeflate(kvt::test::Inflate(stream), c.strategy))
        << "level 6, window 15, memory level 8 and the strategy, all as requested";
    GlobalFree(block);
  }
}

// libpng declares a smaller zlib window for images whose data fits in one (the data itself
// is what window 15 gives); the compressed bytes after the two-byte header still show every
// requested setting.
TEST_F(Write, SmallImagesCompressAsWithWindow15) {
  // With their filter bytes these images hold 14, 48, 7360 and 1260 bytes, all far less than a 32
  // KiB window.
  const struct {
    uint16_t bits, width, height;
    int strategy;
  } cases[] = {{24, 2, 2, Z_FILTERED},
               {8, 7, 6, Z_DEFAULT_STRATEGY},
               {24, 61, 40, Z_FILTERED},
               {1, 100, 90, Z_DEFAULT_STRATEGY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    HGLOBAL block = MakeFilledBlock(c.bits, c.width, c.height, 5, true);
    ASSERT_NE(block, nullptr);
    const std::string path = dir.Path("small.png");
    ASSERT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
    const std::vector<uint8_t> stream =
        kvt::test::JoinIdat(kvt::test::SplitChunks(kvt::test::ReadFile(path)));
    const std::vector<uint8_t> again = Redeflate(kvt::test::Inflate(stream), c.strategy);
    // Makes sure there is something after the header, so that the reads and the begin() + 2 below
    // stay in range.
    ASSERT_GT(stream.size(), 2u);
    EXPECT_EQ(stream[0] & 0x0F, 8) << "deflate";
    // The field is the base-2 logarithm of the window less 8, so 7 means 32 KiB and smaller values
    // are allowed here.
    EXPECT_LE(stream[0] >> 4, 7) << "a window of at most 32 KiB";
    // Both header bytes are skipped, since the second holds check bits that change with the
    // declared window. The Adler-32 checksum at the end is still compared.
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 2, stream.end()),
              std::vector<uint8_t>(again.begin() + 2, again.end()));
    GlobalFree(block);
  }
}

TEST_F(Write, ColourTableAheadOfTruecolourPixelsIsSkipped) {
  HGLOBAL plain = MakeFilledBlock(24, 5, 4, 3);
  ASSERT_NE(plain, nullptr);
  const std::vector<uint8_t> plain_bytes = BlockContents(plain);
  // The same image with two RGBQUAD entries between the header and the pixels.
  std::vector<uint8_t> with_table(plain_bytes.begin(), plain_bytes.begin() + 40);
  // Eight bytes move the pixels from offset 40 to 48. The entries are not zero, so a writer that
  // took them for pixels would produce a different image.
  with_table.insert(with_table.end(), {0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66, 0});
  with_table.insert(with_table.end(), plain_bytes.begin() + 40, plain_bytes.end());
  HGLOBAL tabled = GlobalAlloc(GMEM_MOVEABLE, with_table.size());
  ASSERT_NE(tabled, nullptr);
  std::memcpy(GlobalLock(tabled), with_table.data(), with_table.size());
  GlobalUnlock(tabled);
  // The copied header still carries the plain block's count. Without this edit nothing would say
  // that two entries precede the pixels.
  kvt::test::EditHeader(tabled, [](BITMAPINFOHEADER& h) { h.biClrUsed = 2; });

  ASSERT_EQ(PNGWriteGraphicFile(dir.Path("plain.png").c_str(), plain), 1);
  ASSERT_EQ(PNGWriteGraphicFile(dir.Path("tabled.png").c_str(), tabled), 1);
  Written written;
  CheckFileHoldsBlock(dir.Path("tabled.png"), tabled, &written);
  EXPECT_TRUE(kvt::test::SamePngFile(kvt::test::ReadFile(dir.Path("tabled.png")),
                                     kvt::test::ReadFile(dir.Path("plain.png")),
                                     "the plain block's"))
      << "the same file, with no PLTE";
  GlobalFree(plain);
  GlobalFree(tabled);
}

// What pypng prints for a file (see support/pypng_dump.py), or "" when it rejects it.
std::string DecodeWithPypng(const std::string& path) {
  const std::string command =
      std::string("/usr/bin/python3 ") + KVTPNG32_PYPNG_DUMP + " '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // pclose waits for the script and returns its wait status. Output counts only after a normal
  // exit with code 0, so text printed before a failure is dropped.
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

bool PypngIsThere() {
  // Tries the import itself, with its output discarded; a missing interpreter and a missing module
  // both give a nonzero status.
  return std::system("/usr/bin/python3 -c 'import png' >/dev/null 2>&1") == 0;
}

// pypng's view of a block: one sample value per pixel (palette index) or per channel.
std::string PypngViewOf(HGLOBAL block) {
  // The text built here is compared as one string with the script's output, so spaces, line ends
  // and the order of the sections must match it exactly.
  const BITMAPINFOHEADER h = kvt::test::HeaderOf(block);
  const bool indexed = h.biBitCount <= 8;
  std::ostringstream out;
  // Width, height, bits per sample and samples per pixel: a truecolour pixel is three 8-bit
  // samples, not one of 24 bits.
  out << h.biWidth << ' ' << h.biHeight << ' ' << (indexed ? h.biBitCount : 8) << ' '
      << (indexed ? 1 : 3) << '\n';
  if (indexed) {
    out << "palette\n";
    const std::vector<uint8_t> palette = ExpectedPalette(BlockContents(block));
    for (size_t i = 0; i < palette.size(); i += 3) {
      out << int{palette[i]} << ' ' << int{palette[i + 1]} << ' ' << int{palette[i + 2]} << '\n';
    }
  }
  out << "rows\n";
  for (const std::vector<uint8_t>& row : ExpectedRows(BlockContents(block))) {
    // Packed rows can end with unused bits, so indexed samples are counted by width: 19 one-bit
    // pixels fill 3 bytes and leave 5 bits that are no pixels.
    const size_t samples = indexed ? static_cast<size_t>(h.biWidth) : row.size();
    for (size_t i = 0; i < samples; ++i) {
      unsigned value;
      if (h.biBitCount >= 8) {
        value = row[i];
      } else {
        const unsigned per_byte = 8u / h.biBitCount;
        // The leftmost pixel sits in the highest bits. At 4 bits, pixel 1 has shift 8 - 4 * 2 = 0,
        // the low half of byte 0; at 1 bit, pixel 10 has shift 8 - 3 = 5 in byte 1.
        const unsigned shift = 8 - h.biBitCount * (1 + static_cast<unsigned>(i % per_byte));
        value = (row[i / per_byte] >> shift) & ((1u << h.biBitCount) - 1);
      }
      out << (i ? " " : "") << value;
    }
    out << '\n';
  }
  return out.str();
}

TEST_F(Write, AnIndependentReaderDecodesTheSameImage) {
  // Without the module the test is reported as skipped, not failed.
  if (!PypngIsThere()) GTEST_SKIP() << "python3-png (pypng) is not installed";
  for (uint16_t bits : {uint16_t{1}, uint16_t{4}, uint16_t{8}, uint16_t{24}}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    // An odd width of 19 makes the 1-bit and 4-bit rows end partway through a byte.
    HGLOBAL block = MakeFilledBlock(bits, 19, 7, bits);
    ASSERT_NE(block, nullptr);
    const std::string path = dir.Path("independent.png");
    ASSERT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
    // A file pypng rejects decodes to an empty string, which never equals the view, as that has at
    // least its size line.
    EXPECT_EQ(DecodeWithPypng(path), PypngViewOf(block));
    GlobalFree(block);
  }
}

}  // namespace
