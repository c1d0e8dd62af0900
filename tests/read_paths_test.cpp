// The read's two paths against each other: every read test file gives the same outcome
// and the same block byte for byte through the module's own path for the image data and
// through libpng's path alone (forced by the test seam).  The own path is taken three
// times: as the read takes it; forced onto its two threads in batches of two rows, so that
// even a small file goes through every step of the threaded read, interlaced or not; and
// forced to look for independent parts and read them on three threads, whatever the
// image's size.  libpng's path is the independent expectation; the other read tests hold
// it to the model.  The PartsReads tests read the module's own files, cut into parts and
// damaged around them; they and the ThreadedReads tests, which read large files unforced,
// run under the tsan preset too.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "blocks.h"
#include "cases.h"
#include "corpus.h"
#include "dib_model.h"
#include "parts_files.h"
#include "parts_read.h"
#include "png_builder.h"
#include "png_chunks.h"
#include "same_block.h"
#include "seams.h"
#include "test_files.h"
#include "thread_count.h"
#include "unfilter.h"

namespace kvt::test {
namespace {

struct TwoReads {
  Returned own;            // as the module reads the file
  Returned threaded;       // with the own path forced onto two threads, in batches of two rows
  Returned parts;          // with the own path forced to look for parts on three threads
  Returned libpng;         // with every read forced down libpng's path
  bool own_path;           // the module's own path decoded the image data
  bool threaded_own_path;  // and so it did with two threads
  bool second_thread_ran;  // the forced read's second thread ran
  ReadDecline decline;     // why the own path declined, on one thread; none if it did not
  ReadDecline threaded_decline;  // and on two
  const char* detail;            // the inflate's words for its decline on one thread
  bool parts_looked_for;         // the forced read looked for parts
  bool parts_read;               // and read the image data part by part
  PartsDecline parts_decline;    // why it did not, where it looked
  const char* parts_detail;
};

TwoReads ReadBothWays(const std::string& path) {
  TwoReads reads;
  uint64_t before = ImageReadsDone();
  reads.own = ReadBlock(path);
  reads.own_path = ImageReadsDone() > before;
  reads.decline = LastReadDecline();
  reads.detail = LastReadDeclineDetail();
  before = ImageReadsDone();
  const uint64_t threaded_before = ThreadedImageReadsDone();
  ForceThreadedReads(true);
  reads.threaded = ReadBlock(path);
  ForceThreadedReads(false);
  reads.threaded_own_path = ImageReadsDone() > before;
  reads.second_thread_ran = ThreadedImageReadsDone() > threaded_before;
  reads.threaded_decline = LastReadDecline();
  const uint64_t looked_before = PartsLookedFor();
  const uint64_t parts_before = PartsReadsDone();
  ForcePartsReads(true);
  reads.parts = ReadBlock(path);
  ForcePartsReads(false);
  reads.parts_looked_for = PartsLookedFor() > looked_before;
  reads.parts_read = PartsReadsDone() > parts_before;
  reads.parts_decline = LastPartsDecline();
  reads.parts_detail = LastPartsDeclineDetail();
  ForceLibpngReads(true);
  reads.libpng = ReadBlock(path);
  ForceLibpngReads(false);
  return reads;
}

// The own path must take every valid file, interlaced or not; the interlaced ones, whose
// passes it decodes in turn, are counted apart.  The IHDR's interlace method is read at
// its place after the signature: a file whose first chunk is not IHDR is refused anyway.
bool IsInterlaced(const std::vector<uint8_t>& file) {
  return file.size() > 28 && file[28] == 1;
}

void ExpectSameRead(const Returned& read, const Returned& libpng, bool own_path) {
  EXPECT_EQ(read.present, libpng.present);
  EXPECT_EQ(read.outcome, libpng.outcome);
  EXPECT_TRUE(!read.present || read.unlocked);
  EXPECT_TRUE(read.bytes == libpng.bytes) << BlockDifference(read.bytes, libpng.bytes);
  EXPECT_TRUE(!own_path || read.present) << "the own path decided a failure";
}

// Same outcome, same block, on one thread and on two; returns whether the own path
// decoded the image data, and sets `*declines` (when given) to why it declined on one
// thread and on two, none where it did not.
bool ExpectSameReads(const std::string& path, ReadDecline (*declines)[2] = nullptr) {
  const TwoReads reads = ReadBothWays(path);
  if (declines) {
    (*declines)[0] = reads.decline;
    (*declines)[1] = reads.threaded_decline;
  }
  EXPECT_EQ(reads.detail != nullptr, reads.decline == ReadDecline::inflate)
      << "the inflate's words come with its declines alone";
  EXPECT_TRUE(!reads.own_path || reads.decline == ReadDecline::none)
      << "a read on the own path declined for " << ReadDeclineName(reads.decline);
  {
    SCOPED_TRACE("one thread");
    ExpectSameRead(reads.own, reads.libpng, reads.own_path);
  }
  {
    SCOPED_TRACE("two threads");
    ExpectSameRead(reads.threaded, reads.libpng, reads.threaded_own_path);
  }
  {
    SCOPED_TRACE("parts forced");
    ExpectSameRead(reads.parts, reads.libpng, reads.parts_read);
  }
  EXPECT_EQ(reads.threaded_own_path, reads.own_path) << "the threads change what the path takes";
  EXPECT_TRUE(!reads.threaded_own_path || reads.second_thread_ran)
      << "the forced read ran on one thread";
  return reads.own_path;
}

// ExpectSameReads, and the own path declines for `reason` (or, for none, takes the file)
// on one thread and on two.
void ExpectDecline(const std::string& path, ReadDecline reason) {
  ReadDecline declines[2] = {};
  const bool took_own = ExpectSameReads(path, &declines);
  EXPECT_STREQ(ReadDeclineName(declines[0]), ReadDeclineName(reason)) << "one thread";
  EXPECT_STREQ(ReadDeclineName(declines[1]), ReadDeclineName(reason)) << "two threads";
  EXPECT_EQ(took_own, reason == ReadDecline::none);
  EXPECT_STREQ(ReadDeclineName(LastReadDecline()), ReadDeclineName(ReadDecline::none))
      << "libpng's path alone leaves no reason";
}

TEST(ReadPaths, EveryCaseOfTheTablesReadsTheSameBothWays) {
  TempDir dir;
  int own = 0;
  int interlaced = 0;
  std::vector<FileCase> cases = ImageCases();
  for (FileCase& damaged : DamagedFileCases()) cases.push_back(std::move(damaged));
  for (const FileCase& file : cases) {
    SCOPED_TRACE(file.name);
    const bool took_own = ExpectSameReads(dir.File("case.png", file.bytes));
    own += took_own;
    interlaced += took_own && IsInterlaced(file.bytes);
    if (file.read_outcome == KVTPNG32_NO_ERROR) {
      EXPECT_TRUE(took_own) << "a valid file went to libpng's path";
    }
  }
  EXPECT_GT(own, 10);
  EXPECT_GT(interlaced, 10);
}

TEST(ReadPaths, EveryPngSuiteFileReadsTheSameBothWays) {
  const std::string folder = PngSuiteFolder();
  int files = 0;
  int own = 0;
  int interlaced = 0;
  for (const std::string& name : ListFolder(folder)) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
    SCOPED_TRACE(name);
    const std::string path = folder + "/" + name;
    const bool took_own = ExpectSameReads(path);
    ++files;
    own += took_own;
    interlaced += took_own && IsInterlaced(ReadFile(path));
    if (name[0] != 'x') {
      EXPECT_TRUE(took_own) << "a valid file went to libpng's path";
    }
  }
  EXPECT_GT(files, 150);
  EXPECT_GT(own, 60);
  EXPECT_GT(interlaced, 30) << "PngSuite's interlaced twins";
}

// libpng's own files, adaptively filtered (all five filter types), of every benchmark
// kind at sizes that end rows within a byte and batches within a row.
TEST(ReadPaths, LibpngEncodedImagesReadTheSameBothWays) {
  TempDir dir;
  for (const bench::Kind kind : bench::kAllKinds) {
    for (const uint32_t size : {1u, 3u, 64u, 333u}) {
      SCOPED_TRACE(std::string(bench::KindName(kind)) + " " + std::to_string(size));
      const bench::Image image = bench::MakeImage(kind, size);
      const std::vector<uint8_t> file = bench::EncodeWithLibpng(image);
      EXPECT_TRUE(ExpectSameReads(dir.File("corpus.png", file))) << "went to libpng's path";
    }
  }
}

void AppendToFile(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

// libpng's own Adam7 file of `rows` (each packed as PNG stores it), every pass row
// filtered with the type libpng's adaptive choice takes among all five.  False when
// libpng fails; no object of ours lives in this frame, which its error jumps back to.
bool EncodeInterlacedWithLibpng(PngFormat format, uint32_t width, uint32_t height, png_bytepp rows,
                                const std::vector<uint8_t>* palette, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendToFile, FlushNothing);
  png_set_IHDR(png, info, width, height, format.bit_depth, format.color_type, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (format.color_type == kPalette) {
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(palette->data()),
                 static_cast<int>(palette->size() / 3));
  }
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// libpng's interlaced files of every colour type and bit depth at every width and height
// from 1 to 9, where passes of no columns or no rows have no data at all, and at a few
// larger sizes whose pass rows end within a byte.  Their samples run in gradients with
// noise, so that libpng's choice of filter varies from row to row.
TEST(ReadPaths, LibpngInterlacedFilesOfEverySmallSizeReadTheSameBothWays) {
  TempDir dir;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (uint32_t width = 1; width <= 9; ++width) {
    for (uint32_t height = 1; height <= 9; ++height) sizes.emplace_back(width, height);
  }
  sizes.insert(sizes.end(), {{17, 33}, {70, 3}, {3, 70}, {253, 6}});
  std::mt19937 random(13);
  for (const PngFormat format : kPngFormats) {
    const unsigned channels = ChannelsOf(format.color_type);
    const unsigned top = (1u << format.bit_depth) - 1;
    std::vector<uint8_t> palette;
    for (unsigned i = 0; i <= (format.color_type == kPalette ? top : 0); ++i) {
      palette.insert(palette.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i),
                                     static_cast<uint8_t>(255 - i)});
    }
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(testing::Message() << "colour type " << int{format.color_type} << ", depth "
                                      << int{format.bit_depth} << ", " << width << " x " << height);
      const size_t row_bytes = (size_t{width} * channels * format.bit_depth + 7) / 8;
      std::vector<uint8_t> pixels(row_bytes * height, 0);
      for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = &pixels[y * row_bytes];
        for (uint32_t x = 0; x < width; ++x) {
          for (unsigned c = 0; c < channels; ++c) {
            const unsigned noise = static_cast<unsigned>(random());
            const unsigned v = (x * (7 + c) * 8 + y * 11 * 8 + noise % 9) * (top / 255 + 1) +
                               (noise % 3 == 0 ? noise >> 4 : 0);
            const unsigned sample = v & top;
            const uint64_t at = (uint64_t{x} * channels + c) * format.bit_depth;
            if (format.bit_depth == 16) {
              row[at / 8] = static_cast<uint8_t>(sample >> 8);
              row[at / 8 + 1] = static_cast<uint8_t>(sample);
            } else {
              row[at / 8] |= static_cast<uint8_t>(sample << (8 - format.bit_depth - at % 8));
            }
          }
        }
      }
      std::vector<png_bytep> rows(height);
      for (uint32_t y = 0; y < height; ++y) rows[y] = &pixels[y * row_bytes];
      std::vector<uint8_t> file;
      ASSERT_TRUE(EncodeInterlacedWithLibpng(format, width, height, rows.data(), &palette, &file));
      EXPECT_TRUE(ExpectSameReads(dir.File("interlaced.png", file))) << "went to libpng's path";
      if (testing::Test::HasFailure()) return;
    }
  }
}

// --- files made around each rule of the own path ----------------------------------------

std::vector<uint8_t> Concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// 21 x 9 pixels (or as given), each row filtered with the type of its index modulo 5
// (and the filters done here, so that every type is undone).  Interlaced, the rows are
// those of each pass in turn, each pass filtered from a row of zeros above it.
struct Fixture {
  std::vector<uint8_t> ihdr;
  std::vector<uint8_t> filtered;
};

Fixture MakeFixture(uint8_t color_type, uint8_t bit_depth, unsigned channels,
                    bool interlaced = false, uint32_t width = 21, uint32_t height = 9) {
  struct Pass {
    uint32_t column, row, column_step, row_step;
  };
  const Pass whole[] = {{0, 0, 1, 1}};
  const Pass adam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const unsigned bpp = channels * bit_depth < 8 ? 1 : channels * bit_depth / 8;
  std::mt19937 random(7);
  Fixture fixture;
  fixture.ihdr = IhdrData(width, height, bit_depth, color_type, interlaced ? 1 : 0);
  uint32_t y = 0;  // rows so far, of every pass
  for (const Pass& pass :
       interlaced ? std::span<const Pass>(adam7) : std::span<const Pass>(whole)) {
    const uint32_t columns =
        width > pass.column ? (width - pass.column + pass.column_step - 1) / pass.column_step : 0;
    const uint32_t rows =
        height > pass.row ? (height - pass.row + pass.row_step - 1) / pass.row_step : 0;
    if (columns == 0) continue;
    const size_t row_bytes = (size_t{columns} * channels * bit_depth + 7) / 8;
    std::vector<uint8_t> previous(row_bytes, 0);
    for (uint32_t r = 0; r < rows; ++r, ++y) {
      std::vector<uint8_t> row(row_bytes);
      for (size_t i = 0; i < row_bytes; ++i) {
        row[i] = static_cast<uint8_t>(i * 3 + y * 5 + (random() % 7));
      }
      if (color_type == kPalette) {
        for (uint8_t& b : row) b &= 0x77;  // indices 0..7 of 4-bit pixels, some beyond PLTE
      }
      const uint8_t type = static_cast<uint8_t>(y % 5);
      fixture.filtered.push_back(type);
      for (size_t i = 0; i < row_bytes; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = previous[i];
        const int c = i >= bpp ? previous[i - bpp] : 0;
        int predictor = 0;
        if (type == 1) predictor = a;
        if (type == 2) predictor = b;
        if (type == 3) predictor = (a + b) / 2;
        if (type == 4) {
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        fixture.filtered.push_back(static_cast<uint8_t>(row[i] - predictor));
      }
      previous = row;
    }
  }
  return fixture;
}

std::vector<uint8_t> WithIdat(const Fixture& fixture, const std::vector<uint8_t>& between,
                              const std::vector<uint8_t>& idat, const std::vector<uint8_t>& after) {
  return Concat(
      {PngSignature(), Chunk("IHDR", fixture.ihdr), between, idat, after, Chunk("IEND", {})});
}

// A chunk header declaring `length` bytes of `type`, and nothing of its data.
std::vector<uint8_t> ChunkHeader(uint32_t length, const char type[4]) {
  std::vector<uint8_t> out;
  PutU32(out, length);
  out.insert(out.end(), type, type + 4);
  return out;
}

std::vector<uint8_t> Text(size_t length) {
  std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.resize(length, 'x');
  return text;
}

std::vector<uint8_t> WithBadCrc(std::vector<uint8_t> chunk) {
  chunk.back() ^= 1;
  return chunk;
}

// A zlib stream of `data` with the given window bits (9..15).
std::vector<uint8_t> DeflateWithWindow(const std::vector<uint8_t>& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The stream in IDAT chunks of one byte each.
std::vector<uint8_t> OneByteChunks(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out;
  for (const uint8_t byte : stream) out = Concat({out, Chunk("IDAT", {byte})});
  return out;
}

// A zlib stream of `data` in stored blocks after `empty` empty ones: five bytes each, which
// make the stream as long as wanted without changing what it inflates to.
std::vector<uint8_t> StoredStream(const std::vector<uint8_t>& data, size_t empty) {
  std::vector<uint8_t> out = {0x78, 0x01};
  for (size_t i = 0; i < empty; ++i) out.insert(out.end(), {0, 0, 0, 0xFF, 0xFF});
  for (size_t at = 0; at < data.size();) {
    const size_t piece = std::min<size_t>(65535, data.size() - at);
    const bool last = at + piece == data.size();
    out.insert(out.end(), {static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(piece),
                           static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(~piece),
                           static_cast<uint8_t>(~piece >> 8)});
    out.insert(out.end(), data.begin() + static_cast<long>(at),
               data.begin() + static_cast<long>(at + piece));
    at += piece;
  }
  PutU32(out, static_cast<uint32_t>(
                  adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()))));
  return out;
}

TEST(ReadPaths, FilesAroundEachRuleOfTheOwnPathReadTheSameBothWays) {
  TempDir dir;
  const Fixture rgb = MakeFixture(kRgb, 8, 3);
  const Fixture indexed = MakeFixture(kPalette, 4, 1);
  const std::vector<uint8_t> stream = Deflate(rgb.filtered);
  const std::vector<uint8_t> idat = Chunk("IDAT", stream);
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> palette = Chunk("PLTE", {0, 0, 0, 255, 0, 0, 0, 255, 0, 9, 9, 9});

  auto split = [&](size_t piece, bool empty_between) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t end = std::min(stream.size(), at + piece);
      out = Concat(
          {out, Chunk("IDAT", std::vector<uint8_t>(stream.begin() + static_cast<long>(at),
                                                   stream.begin() + static_cast<long>(end)))});
      if (empty_between) out = Concat({out, Chunk("IDAT", {})});
    }
    return out;
  };
  // The stream's bytes from `from` to `to` (0: its end) in one IDAT chunk.
  auto split_range = [&](size_t from, size_t to) {
    if (to == 0) to = stream.size();
    return Chunk("IDAT", std::vector<uint8_t>(stream.begin() + static_cast<long>(from),
                                              stream.begin() + static_cast<long>(to)));
  };
  const std::vector<uint8_t> head = Concat({PngSignature(), Chunk("IHDR", rgb.ihdr)});
  // The stream in IDAT chunks of `piece` bytes, the file ending `into` bytes into the
  // chunk `nth` (its 8 bytes of length and name counted).
  auto cut_split = [&](size_t piece, size_t nth, size_t into) {
    const std::vector<uint8_t> chunks = split(piece, false);
    return std::vector<uint8_t>(chunks.begin(),
                                chunks.begin() + static_cast<long>(nth * (piece + 12) + into));
  };
  std::vector<uint8_t> filtered_more = rgb.filtered;
  filtered_more.insert(filtered_more.end(), 64, 0);
  std::vector<uint8_t> filtered_less(rgb.filtered.begin(), rgb.filtered.end() - 5);
  std::vector<uint8_t> bad_filter = rgb.filtered;
  bad_filter[(21 * 3 + 1) * 4] = 5;
  std::vector<uint8_t> bad_adler = stream;
  bad_adler.back() ^= 0x10;
  std::vector<uint8_t> no_adler(stream.begin(), stream.end() - 4);
  std::vector<uint8_t> dictionary = stream;
  // FDICT set, and the check bits made good again.
  dictionary[1] = static_cast<uint8_t>((dictionary[1] & 0xC0) | 0x20);
  dictionary[1] =
      static_cast<uint8_t>(dictionary[1] + (31 - (dictionary[0] * 256 + dictionary[1]) % 31) % 31);
  const std::vector<uint8_t> file = WithIdat(rgb, none, idat, none);
  ASSERT_GT(stream.size(), 160u) << "four chunks of 40 bytes";

  // The same rules for interlaced files, whose data is that of the seven passes.
  const Fixture interlaced = MakeFixture(kRgb, 8, 3, true);
  const Fixture interlaced_indexed = MakeFixture(kPalette, 4, 1, true);
  const std::vector<uint8_t> passes = Deflate(interlaced.filtered);
  ASSERT_GT(interlaced.filtered.size(), 576u) << "more than the rows of the image";
  ASSERT_LE(interlaced.filtered.size(), 1024u);
  std::vector<uint8_t> passes_more = interlaced.filtered;
  passes_more.insert(passes_more.end(), 64, 0);
  const std::vector<uint8_t> passes_less(interlaced.filtered.begin(),
                                         interlaced.filtered.end() - 5);
  std::vector<uint8_t> passes_bad_filter = interlaced.filtered;
  passes_bad_filter[passes_bad_filter.size() - 2 * (21 * 3 + 1)] = 5;  // in the last pass
  // 1 x 1: only the first pass has a pixel; the others have no data at all.
  const Fixture single = MakeFixture(kRgb, 8, 3, true, 1, 1);
  std::vector<uint8_t> single_with_empty_passes = single.filtered;
  single_with_empty_passes.insert(single_with_empty_passes.end(), 6, 0);
  // libpng's limit on an IDAT chunk's length (png_check_chunk_length) for 1,000 x 350 RGB:
  // the filtered rows and zlib's overhead on them, with six bytes a row more when
  // interlaced.  A chunk between the two limits is one libpng takes without a word.
  const Fixture large = MakeFixture(kRgb, 8, 3, true, 1000, 350);
  auto idat_limit = [](uint64_t row_factor) {
    const uint64_t limit = 350 * row_factor;
    return limit + 6 + 5 * (limit / row_factor + 1);
  };
  const uint64_t plain_limit = idat_limit(1000 * 3 + 1);
  const uint64_t interlaced_limit = idat_limit(1000 * 3 + 1 + 6);
  const size_t stored_bytes = StoredStream(large.filtered, 0).size();
  ASSERT_LT(stored_bytes, plain_limit);
  const std::vector<uint8_t> over_plain_limit =
      StoredStream(large.filtered, (plain_limit - stored_bytes) / 5 + 1);
  const std::vector<uint8_t> over_interlaced_limit =
      StoredStream(large.filtered, (interlaced_limit - stored_bytes) / 5 + 1);
  ASSERT_GT(over_plain_limit.size(), plain_limit);
  ASSERT_LE(over_plain_limit.size(), interlaced_limit);
  ASSERT_GT(over_interlaced_limit.size(), interlaced_limit);

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    ReadDecline decline;  // none: the own path must take it
  } files[] = {
      {"plain", file, ReadDecline::none},
      {"one-byte IDAT chunks", WithIdat(rgb, none, split(1, false), none), ReadDecline::none},
      {"empty IDAT chunks between", WithIdat(rgb, none, split(40, true), none), ReadDecline::none},
      {"cut in the image data", std::vector<uint8_t>(file.begin(), file.begin() + 70),
       ReadDecline::file_cut},
      // The reader reads on past a chunk's end into the next IDAT chunk while its buffer
      // has room: what it meets there must give the reason it gives where the inflate asks
      // for the data, or none where the stream ended before.
      {"cut in a later IDAT chunk's data", Concat({head, cut_split(40, 3, 17)}),
       ReadDecline::file_cut},
      {"cut in a later IDAT chunk's CRC", Concat({head, cut_split(40, 3, 42)}),
       ReadDecline::file_cut},
      {"a text chunk between IDAT chunks",
       WithIdat(rgb, none, Concat({split_range(0, 80), Chunk("tEXt", Text(9)), split_range(80, 0)}),
                none),
       ReadDecline::image_data_cut},
      {"a later IDAT chunk of length 2^31",
       WithIdat(rgb, none, Concat({split_range(0, 80), ChunkHeader(0x80000000u, "IDAT")}), none),
       ReadDecline::invalid_chunk},
      {"40-byte IDAT chunks, then an IDAT after the stream's end",
       WithIdat(rgb, none, Concat({split(40, false), Chunk("IDAT", {1, 2})}), none),
       ReadDecline::none},
      {"40-byte IDAT chunks, then an IDAT with a bad CRC after the stream's end",
       WithIdat(rgb, none, Concat({split(40, false), WithBadCrc(Chunk("IDAT", {1, 2}))}), none),
       ReadDecline::chunk_crc},
      {"40-byte IDAT chunks, a bad CRC in the third",
       WithIdat(rgb, none,
                Concat({split_range(0, 40), split_range(40, 80), WithBadCrc(split_range(80, 120)),
                        split_range(120, 0)}),
                none),
       ReadDecline::idat_crc},
      {"a bad CRC in a later IDAT",
       WithIdat(rgb, none,
                Concat({Chunk("IDAT", {stream.begin(), stream.begin() + 20}),
                        WithBadCrc(Chunk("IDAT", {stream.begin() + 20, stream.end()}))}),
                none),
       ReadDecline::idat_crc},
      {"too much image data", WithIdat(rgb, none, Chunk("IDAT", Deflate(filtered_more)), none),
       ReadDecline::too_much_data},
      {"too little image data", WithIdat(rgb, none, Chunk("IDAT", Deflate(filtered_less)), none),
       ReadDecline::too_little_data},
      {"bytes after the stream in its chunk",
       WithIdat(rgb, none, Chunk("IDAT", Concat({stream, {1, 2, 3}})), none),
       ReadDecline::data_after_stream},
      {"filter type 5", WithIdat(rgb, none, Chunk("IDAT", Deflate(bad_filter)), none),
       ReadDecline::filter_type},
      {"a bad Adler-32", WithIdat(rgb, none, Chunk("IDAT", bad_adler), none), ReadDecline::inflate},
      {"no Adler-32", WithIdat(rgb, none, Chunk("IDAT", no_adler), none),
       ReadDecline::image_data_cut},
      {"a preset dictionary", WithIdat(rgb, none, Chunk("IDAT", dictionary), none),
       ReadDecline::inflate},
      {"a stored stream", WithIdat(rgb, none, Chunk("IDAT", Deflate(rgb.filtered, 0)), none),
       ReadDecline::none},
      {"a 512-byte window over more data",
       WithIdat(rgb, none, Chunk("IDAT", DeflateWithWindow(rgb.filtered, 9)), none),
       ReadDecline::small_window},
      {"a 1 KiB window over all the data",
       WithIdat(rgb, none, Chunk("IDAT", DeflateWithWindow(rgb.filtered, 10)), none),
       ReadDecline::none},
      {"indices beyond PLTE",
       WithIdat(indexed, palette, Chunk("IDAT", Deflate(indexed.filtered)), none),
       ReadDecline::none},
      {"indexed with tRNS",
       WithIdat(indexed, Concat({palette, Chunk("tRNS", {0, 128})}),
                Chunk("IDAT", Deflate(indexed.filtered)), none),
       ReadDecline::none},
      {"interlaced", WithIdat(interlaced, none, Chunk("IDAT", passes), none), ReadDecline::none},
      {"interlaced, one-byte IDAT chunks", WithIdat(interlaced, none, OneByteChunks(passes), none),
       ReadDecline::none},
      {"interlaced, text and tIME chunks after",
       WithIdat(interlaced, none, Chunk("IDAT", passes),
                Concat({Chunk("tEXt", Text(30)), Chunk("tIME", {7, 233, 12, 25, 14, 0, 0})})),
       ReadDecline::none},
      {"interlaced, a bad CRC in a later IDAT",
       WithIdat(interlaced, none,
                Concat({Chunk("IDAT", {passes.begin(), passes.begin() + 20}),
                        WithBadCrc(Chunk("IDAT", {passes.begin() + 20, passes.end()}))}),
                none),
       ReadDecline::idat_crc},
      {"interlaced, too much image data",
       WithIdat(interlaced, none, Chunk("IDAT", Deflate(passes_more)), none),
       ReadDecline::too_much_data},
      {"interlaced, too little image data",
       WithIdat(interlaced, none, Chunk("IDAT", Deflate(passes_less)), none),
       ReadDecline::too_little_data},
      {"interlaced, filter type 5 in the last pass",
       WithIdat(interlaced, none, Chunk("IDAT", Deflate(passes_bad_filter)), none),
       ReadDecline::filter_type},
      {"interlaced, a 512-byte window over more data",
       WithIdat(interlaced, none, Chunk("IDAT", DeflateWithWindow(interlaced.filtered, 9)), none),
       ReadDecline::small_window},
      {"interlaced, a 1 KiB window over all the data",
       WithIdat(interlaced, none, Chunk("IDAT", DeflateWithWindow(interlaced.filtered, 10)), none),
       ReadDecline::none},
      {"interlaced, indices beyond PLTE",
       WithIdat(interlaced_indexed, palette, Chunk("IDAT", Deflate(interlaced_indexed.filtered)),
                none),
       ReadDecline::none},
      {"interlaced 1 x 1", WithIdat(single, none, Chunk("IDAT", Deflate(single.filtered)), none),
       ReadDecline::none},
      {"interlaced 1 x 1 with filter bytes for its six empty passes",
       WithIdat(single, none, Chunk("IDAT", Deflate(single_with_empty_passes)), none),
       ReadDecline::too_much_data},
      {"interlaced, an IDAT chunk over the limit of the image not interlaced",
       WithIdat(large, none, Chunk("IDAT", over_plain_limit), none), ReadDecline::none},
      {"interlaced, an IDAT chunk over libpng's limit",
       WithIdat(large, none, Chunk("IDAT", over_interlaced_limit), none),
       ReadDecline::idat_too_long},
  };
  for (const auto& entry : files) {
    SCOPED_TRACE(entry.name);
    ExpectDecline(dir.File("rule.png", entry.bytes), entry.decline);
  }
}

unsigned Sample16Of(const std::vector<uint8_t>& bytes, unsigned index) {
  return unsigned{bytes[2 * index]} << 8 | bytes[2 * index + 1];
}

std::vector<uint8_t> U16s(std::initializer_list<unsigned> values) {
  std::vector<uint8_t> out;
  for (unsigned v : values) PutU16(out, static_cast<uint16_t>(v));
  return out;
}

// The chunks after the image data at each boundary of libpng's rules (chunk_rules.h),
// three ways: the own path against libpng's path, and where the file reads, both against
// the block computed by hand.  libpng skips what it does not know or never reads, warns
// at most of an ancillary chunk's CRC or length, and checks IDAT's and IEND's CRCs; the
// own path must take each such file itself and decline only where libpng may judge.
TEST(ReadPaths, ChunksAfterTheImageDataAreTakenAsLibpngTakesThem) {
  TempDir dir;
  std::mt19937 random(23);
  PngImage plain;
  plain.width = 13;
  plain.height = 5;
  plain.color_type = kRgb;
  for (unsigned i = 0; i < 13 * 5 * 3; ++i) plain.samples.push_back(random() % 256);
  PngImage interlaced;
  interlaced.width = 11;
  interlaced.height = 7;
  interlaced.color_type = kRgba;
  interlaced.interlaced = true;
  interlaced.bkgd = U16s({30, 60, 90});
  for (unsigned i = 0; i < 11 * 7 * 4; ++i) interlaced.samples.push_back(random() % 256);

  const std::vector<uint8_t> time = {7, 233, 12, 25, 14, 0, 0};
  const std::vector<uint8_t> frame(26, 0);  // an fcTL's size; its content is not looked at
  std::vector<uint8_t> skipped;
  for (const char* type : {"tEXt", "zTXt", "iTXt", "eXIf", "iCCP", "sPLT", "pCAL", "sCAL"}) {
    skipped = Concat({skipped, SkippedChunk(type)});
  }
  const std::vector<uint8_t> iend = Chunk("IEND", {});
  const std::vector<uint8_t> none;
  const struct {
    const char* name;
    std::vector<uint8_t> after;  // between the image data and IEND
    std::vector<uint8_t> end;    // in place of IEND
    ReadDecline decline;
    bool reads;  // libpng gives the block
  } cases[] = {
      {"nothing", none, iend, ReadDecline::none, true},
      {"every chunk never read, and tIME", Concat({skipped, Chunk("tIME", time)}), iend,
       ReadDecline::none, true},
      {"a text chunk of 1 MiB and a byte, over libpng's cap", Chunk("tEXt", Text((1 << 20) + 1)),
       iend, ReadDecline::none, true},
      {"a text chunk with a bad CRC", WithBadCrc(Chunk("tEXt", Text(9))), iend, ReadDecline::none,
       true},
      {"a tIME of three bytes", Chunk("tIME", {1, 2, 3}), iend, ReadDecline::none, true},
      {"a tIME with a bad CRC", WithBadCrc(Chunk("tIME", time)), iend, ReadDecline::none, true},
      {"two tIME chunks", Concat({Chunk("tIME", time), Chunk("tIME", time)}), iend,
       ReadDecline::none, true},
      {"an unknown ancillary chunk", Chunk("prVt", {1, 2}), iend, ReadDecline::none, true},
      {"an unknown ancillary chunk with a bad CRC", WithBadCrc(Chunk("prVt", {1, 2})), iend,
       ReadDecline::none, true},
      {"an unknown ancillary chunk of 2 MiB", Chunk("prVt", std::vector<uint8_t>(2 << 20, 7)), iend,
       ReadDecline::none, true},
      {"an unknown ancillary chunk of the longest length, the file ending in it",
       ChunkHeader(0x7FFFFFFF, "prVt"), none, ReadDecline::file_cut, false},
      {"animation frames",
       Concat({Chunk("fcTL", frame), Chunk("fdAT", {0, 0, 0, 1, 9, 9}), Chunk("fcTL", frame),
               Chunk("fdAT", {0, 0, 0, 3, 9})}),
       iend, ReadDecline::none, true},
      {"an IDAT after the stream's end", Chunk("IDAT", {1}), iend, ReadDecline::none, true},
      {"an empty IDAT after the stream's end", Chunk("IDAT", {}), iend, ReadDecline::none, true},
      {"an IDAT after a text chunk", Concat({Chunk("tEXt", Text(9)), Chunk("IDAT", {1, 2})}), iend,
       ReadDecline::none, true},
      {"an IDAT with a bad CRC after the stream's end", WithBadCrc(Chunk("IDAT", {1})), iend,
       ReadDecline::chunk_crc, false},
      {"bytes after IEND", none, Concat({iend, {1, 2, 3}}), ReadDecline::none, true},
      {"an unknown critical chunk", Chunk("CRIt", {1, 2}), iend, ReadDecline::critical_chunk,
       false},
      {"an IHDR", Chunk("IHDR", IhdrData(1, 1, 8, kGray, 0)), iend, ReadDecline::critical_chunk,
       false},
      {"a gAMA", Chunk("gAMA", {0, 1, 0x86, 0xA0}), iend, ReadDecline::handled_chunk, true},
      {"a PLTE", Chunk("PLTE", {1, 2, 3}), iend, ReadDecline::handled_chunk, true},
      {"a pHYs", Chunk("pHYs", {0, 0, 0, 1, 0, 0, 0, 1, 0}), iend, ReadDecline::handled_chunk,
       true},
      {"a name with a digit", Chunk("pr1t", {1}), iend, ReadDecline::invalid_chunk, false},
      {"a length of 2^31", ChunkHeader(0x80000000u, "prVt"), none, ReadDecline::invalid_chunk,
       false},
      {"IEND with data", none, Chunk("IEND", {1}), ReadDecline::iend_with_data, true},
      {"IEND with a bad CRC", none, WithBadCrc(iend), ReadDecline::chunk_crc, false},
      {"no IEND", none, none, ReadDecline::file_cut, false},
      {"cut in IEND", none, {iend.begin(), iend.end() - 3}, ReadDecline::file_cut, false},
      {"cut in a skipped chunk",
       none,
       {skipped.begin(), skipped.begin() + 15},
       ReadDecline::file_cut,
       false},
  };
  for (const PngImage* image : {&plain, &interlaced}) {
    SCOPED_TRACE(image->interlaced ? "interlaced" : "not interlaced");
    const std::vector<uint8_t> encoded = EncodePng(*image);
    const std::vector<uint8_t> body(encoded.begin(), encoded.end() - 12);  // all but IEND
    const std::vector<uint8_t> expected = ExpectedBlock(*image);
    for (const auto& entry : cases) {
      SCOPED_TRACE(entry.name);
      const std::string path = dir.File("after.png", Concat({body, entry.after, entry.end}));
      ExpectDecline(path, entry.decline);
      const Returned read = ReadBlock(path);
      EXPECT_EQ(read.present, entry.reads);
      if (entry.reads) {
        EXPECT_TRUE(SameBlock(read.bytes, expected)) << "the model's block";
      }
    }
  }
}

// Alpha and tRNS composited over bKGD or black at every depth, with random samples whose
// alpha takes its extremes and the values between, keys that some pixels match, and keys
// and backgrounds beyond the bit depth (which libpng takes, or drops, as it does).
TEST(ReadPaths, CompositedFilesReadTheSameBothWays) {
  TempDir dir;
  const struct {
    const char* name;
    uint8_t color_type;
    uint8_t bit_depth;
    std::vector<uint8_t> trns;
    std::vector<uint8_t> bkgd;
  } kinds[] = {
      {"RGBA 8 over black", kRgba, 8, {}, {}},
      {"RGBA 8 over bKGD", kRgba, 8, {}, U16s({200, 17, 99})},
      {"RGBA 16 over black", kRgba, 16, {}, {}},
      {"RGBA 16 over bKGD", kRgba, 16, {}, U16s({0x1234, 0xFFFF, 0x00FF})},
      {"grey-alpha 8 over bKGD", kGrayAlpha, 8, {}, U16s({77})},
      {"grey-alpha 16 over black", kGrayAlpha, 16, {}, {}},
      {"grey-alpha 16 over bKGD", kGrayAlpha, 16, {}, U16s({0xABCD})},
      {"RGB 8 keyed over bKGD", kRgb, 8, U16s({1, 2, 3}), U16s({9, 8, 7})},
      {"RGB 16 keyed over black", kRgb, 16, U16s({0x0102, 0x0304, 0x0506}), {}},
      {"RGB 16 keyed over bKGD", kRgb, 16, U16s({0x0102, 0x0304, 0x0506}), U16s({1, 0x8000, 3})},
      {"grey 1 keyed over bKGD", kGray, 1, U16s({1}), U16s({0})},
      {"grey 2 keyed over bKGD", kGray, 2, U16s({2}), U16s({1})},
      {"grey 2 keyed over black", kGray, 2, U16s({3}), {}},
      {"grey 4 keyed over bKGD", kGray, 4, U16s({5}), U16s({15})},
      {"grey 4 with a key beyond its depth", kGray, 4, U16s({0x0100}), U16s({3})},
      {"grey 8 keyed over bKGD", kGray, 8, U16s({4}), U16s({250})},
      {"grey 8 with a bKGD beyond its depth", kGray, 8, U16s({4}), U16s({300})},
      {"grey 16 keyed over bKGD", kGray, 16, U16s({0x0404}), U16s({0xFEDC})},
  };
  std::mt19937 random(11);
  std::mt19937 random_small(17);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto make = [&](uint32_t width, uint32_t height, std::mt19937& numbers) {
      PngImage image;
      image.width = width;
      image.height = height;
      image.color_type = kind.color_type;
      image.bit_depth = kind.bit_depth;
      image.trns = kind.trns;
      image.bkgd = kind.bkgd;
      const unsigned channels = ChannelsOf(kind.color_type);
      const unsigned top = (1u << kind.bit_depth) - 1;
      for (uint32_t i = 0; i < image.width * image.height; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
          unsigned v = static_cast<unsigned>(numbers() % (top + 1));
          // Alpha at its extremes a third of the time each.
          if (c == channels - 1 && (kind.color_type & 4) && i % 3 != 2) v = i % 3 ? top : 0;
          // Every fourth pixel the key, where there is one.
          if (!kind.trns.empty() && i % 4 == 0) v = Sample16Of(kind.trns, c) & top;
          image.samples.push_back(static_cast<uint16_t>(v));
        }
      }
      return image;
    };
    PngImage image = make(23, 7, random);
    EXPECT_TRUE(ExpectSameReads(dir.File("composited.png", EncodePng(image))))
        << "went to libpng's path";
    // Its interlaced twin, and a 5 x 3 image, whose third pass has no rows and whose
    // other passes hold one or two pixels a row.
    image.interlaced = true;
    EXPECT_TRUE(ExpectSameReads(dir.File("composited.png", EncodePng(image))))
        << "interlaced: went to libpng's path";
    PngImage small = make(5, 3, random_small);
    small.interlaced = true;
    EXPECT_TRUE(ExpectSameReads(dir.File("composited.png", EncodePng(small))))
        << "5 x 3 interlaced: went to libpng's path";
  }
}

// A file cut at every length, and a file with each of its bytes changed in turn: every
// truncation and every damaged byte (in the chunk headers, the CRCs, the zlib header, the
// compressed data, its check value, the chunks after it) reads the same both ways, for a
// file and its interlaced twin.
TEST(ReadPaths, EveryCutAndEveryDamagedByteReadsTheSameBothWays) {
  TempDir dir;
  PngImage image;
  image.width = 11;
  image.height = 6;
  image.color_type = kRgba;
  image.bkgd = U16s({10, 20, 30});
  std::mt19937 random(5);
  for (unsigned i = 0; i < 11 * 6 * 4; ++i) image.samples.push_back(random() % 256);
  // The image as it is and interlaced, whose passes each decline alike.
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    image.interlaced = interlaced;
    const std::vector<uint8_t> encoded = EncodePng(image);
    // The image data in two IDAT chunks, a text chunk after them.
    std::vector<uint8_t> head;
    std::vector<uint8_t> stream;
    for (const PngChunk& chunk : SplitChunks(encoded)) {
      if (chunk.type == "IDAT") {
        stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
      } else if (chunk.type != "IEND") {
        head = Concat({head, Chunk(chunk.type.c_str(), chunk.data)});
      }
    }
    const auto middle = stream.begin() + static_cast<long>(stream.size() / 2);
    const std::vector<uint8_t> file =
        Concat({PngSignature(), head, Chunk("IDAT", {stream.begin(), middle}),
                Chunk("IDAT", {middle, stream.end()}), Chunk("tEXt", Text(12)), Chunk("IEND", {})});
    const std::string path = dir.Path("mutated.png");
    int own = 0;
    for (size_t length = 0; length <= file.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "cut at " << length);
      WriteFile(path, {file.begin(), file.begin() + static_cast<long>(length)});
      own += ExpectSameReads(path);
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(own, 1) << "only the whole file reaches its IEND";
    for (size_t at = 8; at < file.size(); ++at) {
      for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int{flip});
        std::vector<uint8_t> damaged = file;
        damaged[at] ^= flip;
        WriteFile(path, damaged);
        ExpectSameReads(path);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// --- the module's own files, read part by part ------------------------------------------

// ExpectSameReads, and whether the forced read took the image data part by part, with
// `*reason` (when given) why it did not.
bool ExpectSameReadsByParts(const std::string& path, PartsDecline* reason = nullptr,
                            std::string* detail = nullptr) {
  const TwoReads reads = ReadBothWays(path);
  {
    SCOPED_TRACE("one thread");
    ExpectSameRead(reads.own, reads.libpng, reads.own_path);
  }
  {
    SCOPED_TRACE("parts forced");
    ExpectSameRead(reads.parts, reads.libpng, reads.parts_read);
  }
  EXPECT_EQ(reads.parts_read, reads.parts_looked_for && reads.parts_decline == PartsDecline::none);
  if (reason) *reason = reads.parts_looked_for ? reads.parts_decline : PartsDecline::none;
  if (detail) *detail = reads.parts_detail ? reads.parts_detail : "";
  return reads.parts_read;
}

// Blocks of every bit count the write takes, as the module writes them but cut into
// small parts, in IDAT chunks of every size: every file reads part by part, to the block
// of the one-stream path and of libpng's.
TEST(PartsReads, TheModulesOwnFilesReadPartByPartTheSameThreeWays) {
  TempDir dir;
  const std::string path = dir.Path("parts.png");
  for (uint16_t bits : {uint16_t{1}, uint16_t{4}, uint16_t{8}, uint16_t{24}}) {
    for (uint16_t width : {uint16_t{1}, uint16_t{3}, uint16_t{77}, uint16_t{640}}) {
      for (bool smooth : {false, true}) {
        HGLOBAL block = MakeFilledBlock(bits, width, 97, width + bits, smooth);
        const uint64_t filtered = ((uint64_t{bits} * width + 7) / 8 + 1) * 97;
        for (const kvt::ImageCut& cut :
             {kvt::ImageCut{filtered / 7 + 1, filtered / 5 + 1}, kvt::ImageCut{1, 1},
              kvt::ImageCut{filtered / 2, filtered / 3}}) {
          for (const std::vector<size_t>& chunking :
               std::vector<std::vector<size_t>>{{8192}, {1}, {0, 13}}) {
            SCOPED_TRACE(testing::Message()
                         << bits << " bits, " << width << " x 97" << (smooth ? " smooth" : "")
                         << ", segments of " << cut.segment_bytes << ", parts of " << cut.part_bytes
                         << ", chunks of " << chunking.back());
            const std::vector<uint8_t> file = Rechunked(FileWithCut(block, cut), chunking);
            WriteFile(path, file);
            PartsDecline reason = PartsDecline::none;
            std::string detail;
            const bool parts = ExpectSameReadsByParts(path, &reason, &detail);
            // More chunks than the index holds are read as one stream.
            const std::vector<PngChunk> chunks = SplitChunks(file);
            const bool indexed = std::count_if(chunks.begin(), chunks.end(), [](const PngChunk& c) {
                                   return c.type == "IDAT";
                                 }) <= kMostChunks;
            EXPECT_EQ(parts, indexed) << PartsDeclineName(reason) << " " << detail;
            if (!indexed) {
              EXPECT_EQ(reason, PartsDecline::chunks);
            }
          }
        }
        GlobalFree(block);
      }
    }
  }
}

// Each file's damage at and around each boundary between parts (parts_files.h) reads the
// same three ways; the parts are read only where the damage left a file they check out in.
TEST(PartsReads, EveryDamageAtAPartBoundaryReadsTheSameThreeWays) {
  TempDir dir;
  const std::string path = dir.Path("damaged.png");
  std::map<std::string, int> reasons;
  for (uint16_t bits : {uint16_t{1}, uint16_t{8}, uint16_t{24}}) {
    HGLOBAL block = MakeFilledBlock(bits, bits == 1 ? 800 : 200, 60, bits, bits != 8);
    const uint64_t filtered = ((uint64_t{bits} * (bits == 1 ? 800 : 200) + 7) / 8 + 1) * 60;
    const std::vector<uint8_t> file = FileWithCut(block, {filtered / 6, filtered / 4});
    GlobalFree(block);
    for (const NamedFile& damaged : BoundaryDamages(file)) {
      SCOPED_TRACE(testing::Message() << bits << " bits: " << damaged.name);
      WriteFile(path, damaged.bytes);
      PartsDecline reason = PartsDecline::none;
      ExpectSameReadsByParts(path, &reason);
      ++reasons[PartsDeclineName(reason)];
    }
  }
  for (const auto& [reason, count] : reasons) {
    std::cout << "[ parts    ] " << count << " damaged files: " << reason << "\n";
  }
  EXPECT_EQ(reasons["none"], 0) << "a damaged file read part by part";
  for (const char* reason : {"chunks", "idat_crc", "part"}) {
    EXPECT_GT(reasons[reason], 0) << "no damage made the parts decline for " << reason;
  }
}

// The bytes of a part's end inside compressed data, where no part ends: in stored blocks
// of a file of one stream, as many of them as make parts of equal rows or not, and in the
// stored blocks of the module's own file of noise, among its real part ends.  Each costs
// the parts a try, never a wrong block.
TEST(PartsReads, FalsePartEndsInTheDataCostATryNeverABlock) {
  TempDir dir;
  const std::string path = dir.Path("false-ends.png");
  static const uint8_t kEnd[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  constexpr uint32_t kWidth = 40, kHeight = 10;
  for (const unsigned ends : {1u, 3u, 9u, 10u, 25u}) {
    SCOPED_TRACE(testing::Message() << ends << " false ends in stored blocks");
    std::vector<uint8_t> rows((kWidth + 1) * kHeight, 0x41);
    for (unsigned e = 0; e < ends; ++e) {
      const size_t at = (e * 37) % (rows.size() - sizeof kEnd);
      std::copy(std::begin(kEnd), std::end(kEnd), rows.begin() + static_cast<long>(at));
    }
    for (uint32_t y = 0; y < kHeight; ++y) rows[y * (kWidth + 1)] = 0;  // filter None
    std::vector<uint8_t> file = PngSignature();
    for (const std::vector<uint8_t>& chunk : {Chunk("IHDR", IhdrData(kWidth, kHeight, 8, 0, 0)),
                                              Chunk("IDAT", Deflate(rows, 0)), Chunk("IEND", {})}) {
      file.insert(file.end(), chunk.begin(), chunk.end());
    }
    WriteFile(path, file);
    PartsDecline reason = PartsDecline::none;
    EXPECT_FALSE(ExpectSameReadsByParts(path, &reason));
    EXPECT_NE(reason, PartsDecline::no_parts) << "the parts were looked for";
  }
  // Noise rows, which deflate into stored blocks, with ends in their pixels.
  HGLOBAL noise = MakeFilledBlock(8, 500, 90, 7);
  std::vector<uint8_t> bytes = BlockContents(noise);
  GlobalFree(noise);
  const size_t pixels = bytes.size() - 500 * 90;
  for (size_t at = pixels + 1000; at + sizeof kEnd < bytes.size(); at += 9000) {
    std::copy(std::begin(kEnd), std::end(kEnd), bytes.begin() + static_cast<long>(at));
  }
  HGLOBAL planted = BlockFrom(bytes);
  const std::vector<uint8_t> parted = FileWithCut(planted, {4000, 9000});
  GlobalFree(planted);
  ASSERT_GT(PartStarts(JoinIdat(SplitChunks(parted))).size(), 8u) << "real ends and false ones";
  WriteFile(path, parted);
  EXPECT_FALSE(ExpectSameReadsByParts(path));
}

// --- large images, whose reads start the second thread themselves ---------------------

// The module's read and libpng's of a file, with KVTPNG32_THREADS at `threads`; returns
// whether the own path decoded the image data, and sets `*second_thread` to whether its
// second thread ran.
bool ExpectSameLargeRead(const std::string& path, const char* threads, bool* second_thread,
                         ReadDecline* decline = nullptr) {
  const ScopedEnvironment environment("KVTPNG32_THREADS", threads);
  const uint64_t before = ImageReadsDone();
  const uint64_t threaded_before = ThreadedImageReadsDone();
  const Returned own = ReadBlock(path);
  const bool own_path = ImageReadsDone() > before;
  if (decline) *decline = LastReadDecline();
  *second_thread = ThreadedImageReadsDone() > threaded_before;
  ForceLibpngReads(true);
  const Returned libpng = ReadBlock(path);
  ForceLibpngReads(false);
  ExpectSameRead(own, libpng, own_path);
  return own_path;
}

// Where the `nth` chunk of `type` starts (0 = the first), or the file's size.
size_t OffsetOfChunk(const std::vector<uint8_t>& file, const char* type, size_t nth) {
  size_t at = 8;
  while (at + 8 <= file.size()) {
    const size_t length = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 |
                          size_t{file[at + 2]} << 8 | file[at + 3];
    if (std::memcmp(&file[at + 4], type, 4) == 0 && nth-- == 0) return at;
    at += 12 + length;
  }
  return file.size();
}

// libpng's files of every kind the own path takes, each of more filtered data than the
// read starts a thread for: two threads with KVTPNG32_THREADS unset or 2, and the block of
// libpng's path with either; one thread with 1, and for an image below the threshold.
// Indexed and 1-bit rows take the thread from 4 MiB of filtered data, other rows from 1 MiB.
TEST(ThreadedReads, LargeImagesOfEveryKindReadTheSameOnOneThreadAndTwo) {
  TempDir dir;
  struct Size {
    uint32_t side;
    bool threaded;  // with more than one processor
  };
  for (const bench::Kind kind : bench::kAllKinds) {
    const bool copied = kind == bench::Kind::indexed8 || kind == bench::Kind::mono1;
    // 1,100 rows of at least 1,100 bytes, or of 1-bit pixels 3,000 x 3,000: over 1 MiB;
    // 2,100 rows of 2,101 bytes, or 1-bit pixels 5,800 x 5,800: over 4 MiB.
    const uint32_t over_one = kind == bench::Kind::mono1 ? 3000 : 1100;
    const uint32_t over_four = kind == bench::Kind::mono1 ? 5800 : 2100;
    std::vector<Size> sizes = {{over_one, !copied}};
    if (copied) sizes.push_back({over_four, true});
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(bench::KindName(kind)) + " " + std::to_string(size.side));
      const std::string path =
          dir.File("large.png", bench::EncodeWithLibpng(bench::MakeImage(kind, size.side)));
      for (const char* threads : {static_cast<const char*>(nullptr), "2", "1"}) {
        SCOPED_TRACE(threads ? threads : "KVTPNG32_THREADS unset");
        bool second_thread = false;
        EXPECT_TRUE(ExpectSameLargeRead(path, threads, &second_thread));
        const bool one = threads && threads[0] == '1';
        EXPECT_EQ(second_thread, size.threaded && (threads ? !one : ProcessorCount() > 1));
      }
    }
  }
  const std::string small =
      dir.File("small.png", bench::EncodeWithLibpng(bench::MakeImage(bench::Kind::rgb8, 300)));
  bool second_thread = true;
  EXPECT_TRUE(ExpectSameLargeRead(small, "2", &second_thread));
  EXPECT_FALSE(second_thread) << "a thread for 270 KB of filtered data";
}

// The module's own files of more than two parts' data, written as the write cuts them:
// read part by part on their threads unless KVTPNG32_THREADS is 1, to libpng's block;
// libpng's file of the same image holds no parts, which the read sees near its start.
TEST(ThreadedReads, TheModulesOwnLargeFilesReadPartByPart) {
  TempDir dir;
  const std::string file = dir.Path("module.png");
  for (const auto& [kind, size] :
       {std::pair{bench::Kind::rgb8, 1700u}, std::pair{bench::Kind::indexed8, 1500u},
        std::pair{bench::Kind::mono1, 4096u}}) {
    SCOPED_TRACE(bench::KindName(kind));
    const std::string libpng_file =
        dir.File("libpng.png", bench::EncodeWithLibpng(bench::MakeImage(kind, size)));
    const Returned block = ReadBlock(libpng_file);
    ASSERT_TRUE(block.present);
    HGLOBAL written = BlockFrom(block.bytes);
    ASSERT_EQ(PNGWriteGraphicFile(file.c_str(), written), 1);
    GlobalFree(written);
    ASSERT_GT(PartStarts(JoinIdat(SplitChunks(ReadFile(file)))).size(), 1u) << "no parts written";
    for (const char* threads : {static_cast<const char*>(nullptr), "4", "1"}) {
      SCOPED_TRACE(threads ? threads : "KVTPNG32_THREADS unset");
      const uint64_t parts_before = PartsReadsDone();
      bool second_thread = false;
      EXPECT_TRUE(ExpectSameLargeRead(file, threads, &second_thread));
      const bool one = threads ? threads[0] == '1' : ProcessorCount() == 1;
      EXPECT_EQ(PartsReadsDone() > parts_before, !one);
      EXPECT_FALSE(!one && second_thread) << "the one-stream read ran too";
    }
    const uint64_t looked_before = PartsLookedFor();
    bool second_thread = false;
    ExpectSameLargeRead(libpng_file, "4", &second_thread);
    EXPECT_GT(PartsLookedFor(), looked_before);
    EXPECT_EQ(LastPartsDecline(), PartsDecline::no_parts);
  }
}

// A large file damaged late, where each thread meets it: the calling thread in the
// compressed data or its chunks, the second thread in a row's filter type.  Both threads
// stop, and the read gives libpng's outcome.
TEST(ThreadedReads, ADeclineOnEitherThreadLeavesTheReadToLibpng) {
  TempDir dir;
  const std::vector<uint8_t> file =
      bench::EncodeWithLibpng(bench::MakeImage(bench::Kind::rgb8, 1100));
  std::vector<uint8_t> head;
  std::vector<uint8_t> stream;
  for (const PngChunk& chunk : SplitChunks(file)) {
    if (chunk.type == "IDAT") {
      stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
    } else if (chunk.type != "IEND") {
      head = Concat({head, Chunk(chunk.type.c_str(), chunk.data)});
    }
  }
  const std::vector<uint8_t> filtered = Inflate(stream);
  const size_t filtered_row = 1100 * 3 + 1;
  ASSERT_EQ(filtered.size(), filtered_row * 1100);
  // The image data of `data` deflated, in IDAT chunks of 64 KiB.
  auto with_data = [&](const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> deflated = Deflate(data);
    std::vector<uint8_t> out = Concat({PngSignature(), head});
    for (size_t at = 0; at < deflated.size(); at += 65536) {
      const size_t end = std::min(deflated.size(), at + 65536);
      out = Concat({out, Chunk("IDAT", {deflated.begin() + static_cast<long>(at),
                                        deflated.begin() + static_cast<long>(end)})});
    }
    return Concat({out, Chunk("IEND", {})});
  };
  std::vector<uint8_t> bad_filter = filtered;
  bad_filter[filtered_row * 1000] = 7;
  std::vector<uint8_t> bad_first_filter = filtered;
  bad_first_filter[0] = 9;
  std::vector<uint8_t> more = filtered;
  more.insert(more.end(), 100, 0);
  const std::vector<uint8_t> less(filtered.begin(), filtered.end() - 100);
  std::vector<uint8_t> bad_crc = file;
  bad_crc[OffsetOfChunk(file, "IEND", 0) - 1] ^= 1;  // the last IDAT chunk's CRC
  std::vector<uint8_t> bad_data = file;
  bad_data[OffsetOfChunk(file, "IEND", 0) - 30] ^= 0x55;  // the end of the stream
  const std::vector<uint8_t> cut(file.begin(),
                                 file.begin() + static_cast<long>(file.size() * 4 / 5));
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    ReadDecline decline;          // none: the own path must take it
    bool second_thread_declines;  // and so the second thread must have run
  } files[] = {
      {"the file as it is", with_data(filtered), ReadDecline::none, false},
      {"filter type 7 in row 1000", with_data(bad_filter), ReadDecline::filter_type, true},
      {"filter type 9 in row 0", with_data(bad_first_filter), ReadDecline::filter_type, true},
      {"too much image data", with_data(more), ReadDecline::too_much_data, false},
      {"too little image data", with_data(less), ReadDecline::too_little_data, false},
      {"a bad CRC in the last IDAT chunk", bad_crc, ReadDecline::idat_crc, false},
      {"damage at the end of the stream", bad_data, ReadDecline::inflate, false},
      {"cut at four fifths", cut, ReadDecline::file_cut, false},
  };
  for (const auto& entry : files) {
    SCOPED_TRACE(entry.name);
    const std::string path = dir.File("damaged.png", entry.bytes);
    bool second_thread = false;
    ReadDecline decline = ReadDecline::none;
    EXPECT_EQ(ExpectSameLargeRead(path, "2", &second_thread, &decline),
              entry.decline == ReadDecline::none);
    EXPECT_STREQ(ReadDeclineName(decline), ReadDeclineName(entry.decline));
    if (entry.decline == ReadDecline::none || entry.second_thread_declines) {
      EXPECT_TRUE(second_thread);
    }
  }
}

// The processor's code gives the plain code's bytes for every filter type and pixel size,
// one row at a time and two rows of Average or Paeth in step, at lengths that end the wide loads
// and stores at every place.
TEST(Unfilter, EveryFilterUndoneAlikeByEitherCode) {
  std::mt19937 random(3);
  for (unsigned bpp = 1; bpp <= 8; ++bpp) {
    const kvt::Unfilter fast = UnfilterFor(bpp);
    const kvt::Unfilter plain = PlainUnfilterFor(bpp);
    for (const size_t pixels : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{77}}) {
      const size_t length = pixels * bpp;
      std::vector<uint8_t> row(length);
      std::vector<uint8_t> second(length);
      std::vector<uint8_t> previous(length);
      for (std::vector<uint8_t>* bytes : {&row, &second, &previous}) {
        for (uint8_t& b : *bytes) b = static_cast<uint8_t>(random());
      }
      for (uint8_t type = 0; type <= 4; ++type) {
        SCOPED_TRACE(testing::Message()
                     << "bpp " << bpp << ", length " << length << ", type " << int{type});
        std::vector<uint8_t> ours = row;
        std::vector<uint8_t> reference = row;
        EXPECT_TRUE(UnfilterRow(fast, type, ours.data(), previous.data(), length));
        EXPECT_TRUE(UnfilterRow(plain, type, reference.data(), previous.data(), length));
        EXPECT_EQ(ours, reference);
      }
      for (const uint8_t type : {kFilterAverage, kFilterPaeth}) {
        SCOPED_TRACE(testing::Message()
                     << "bpp " << bpp << ", length " << length << ", a pair of " << int{type});
        ASSERT_NE(fast.pair[type], nullptr);
        std::vector<uint8_t> ours[2] = {row, second};
        std::vector<uint8_t> reference[2] = {row, second};
        fast.pair[type](ours[0].data(), ours[1].data(), previous.data(), length);
        EXPECT_TRUE(UnfilterRow(plain, type, reference[0].data(), previous.data(), length));
        EXPECT_TRUE(UnfilterRow(plain, type, reference[1].data(), reference[0].data(), length));
        EXPECT_EQ(ours[0], reference[0]);
        EXPECT_EQ(ours[1], reference[1]);
      }
      std::vector<uint8_t> kept = row;
      EXPECT_FALSE(UnfilterRow(fast, 5, kept.data(), previous.data(), length));
      EXPECT_EQ(kept, row);
    }
  }
}

}  // namespace
}  // namespace kvt::test
