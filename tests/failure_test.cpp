// How the read and the query fail: paths that do not open a PNG file, and the damaged,
// truncated and malformed files of the case table.  Every failure returns null with its
// code and leaves no block, stream or heap memory behind.  (The size limits are in
// hardening/limits_test.cpp, exhausted memory in hardening/sweep_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocks.h"
#include "cases.h"
#include "dib_model.h"
#include "holdings.h"
#include "png_builder.h"
#include "png_chunks.h"
#include "same_block.h"
#include "test_files.h"

namespace {

using kvt::test::PngImage;
using kvt::test::Returned;

class Failures : public testing::Test {
 protected:
  void ExpectNothingHeld() { EXPECT_EQ(kvt::test::Now(), before) << "nothing is left behind"; }
  // The read's and the query's outcomes on `path`; the blocks, when they return one, must
  // be `block` and `header_block`.
  void Expect(const std::string& path, WORD read_outcome, WORD query_outcome,
              const std::vector<uint8_t>& header_block = {},
              const std::vector<uint8_t>& block = {}) {
    const Returned read = kvt::test::ReadBlock(path);
    EXPECT_EQ(read.present, read_outcome == KVTPNG32_NO_ERROR);
    EXPECT_EQ(read.outcome, read_outcome) << "read";
    if (read.present) {
      EXPECT_TRUE(kvt::test::SameBlock(read.bytes, block));
    }
    const Returned query = kvt::test::QueryBlock(path);
    EXPECT_EQ(query.present, query_outcome == KVTPNG32_NO_ERROR);
    EXPECT_EQ(query.outcome, query_outcome) << "query";
    if (query.present) {
      EXPECT_TRUE(kvt::test::SameBlock(query.bytes, header_block));
    }
    ExpectNothingHeld();
  }
  kvt::test::TempDir dir;
  kvt::test::Holdings before = kvt::test::Now();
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

// A FIFO is no file to read, and the read and the query must say so at once: an open that
// waited for a writer would stall the caller for good.  A watchdog opens the FIFO for
// writing whenever a call has taken long, which releases such an open, and tells whether
// it had to.
TEST_F(Failures, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = dir.Path("pipe.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool released = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(mutex);
    while (!finished.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) {
      released = true;
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
  });
  Expect(fifo, KVTPNG32_OPEN_ERROR, KVTPNG32_OPEN_ERROR);
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  EXPECT_FALSE(released) << "an open waited for a writer";
}

// The read refuses every damaged file as a format error (a size beyond the limits as a
// memory error).  The query stops at the start of the image data: it refuses, as a
// memory error, what is damaged ahead of that and describes the file when the damage
// lies after.  The valid files of the case table read to their blocks.
TEST_F(Failures, DamagedAndTruncatedFiles) {
  for (const std::vector<kvt::test::FileCase>& table :
       {kvt::test::DamagedFileCases(), kvt::test::ImageCases()}) {
    for (const kvt::test::FileCase& c : table) {
      SCOPED_TRACE(c.name);
      Expect(dir.File("case.png", c.bytes), c.read_outcome, c.query_outcome, c.header_block,
             c.block);
    }
  }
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
  const size_t iend = kvt::test::ChunkOffset(plain, "IEND");
  const std::vector<uint8_t> block = kvt::test::ExpectedBlock(image);
  const std::vector<uint8_t> header_block = kvt::test::ExpectedHeaderBlock(image);
  const std::vector<uint8_t> private_chunk = kvt::test::Chunk("prVt", {1, 2, 3, 4, 5});
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL", "eXIf", "iCCP"}) {
    SCOPED_TRACE(type);
    const std::vector<uint8_t> chunk = kvt::test::SkippedChunk(type);
    Expect(dir.File("ahead.png", kvt::test::InsertBytes(plain, 8, chunk)), KVTPNG32_FORMAT_ERROR,
           KVTPNG32_MEMORY_ERROR);
    Expect(
        dir.File("behind-private.png",
                 kvt::test::InsertBytes(kvt::test::InsertBytes(plain, 8, chunk), 8, private_chunk)),
        KVTPNG32_FORMAT_ERROR, KVTPNG32_MEMORY_ERROR);
    for (size_t at : {ihdr_end, iend}) {
      Expect(dir.File("after.png", kvt::test::InsertBytes(plain, at, chunk)), KVTPNG32_NO_ERROR,
             KVTPNG32_NO_ERROR, header_block, block);
    }
  }
  SCOPED_TRACE("a private chunk ahead of IHDR, as libpng takes it");
  Expect(dir.File("private.png", kvt::test::InsertBytes(plain, 8, private_chunk)),
         KVTPNG32_NO_ERROR, KVTPNG32_NO_ERROR, header_block, block);
}

TEST_F(Failures, ManyReadsOfADamagedFileLeaveNothingBehind) {
  PngImage image;
  image.width = 30;
  image.height = 30;
  image.samples.assign(900, 77);
  std::vector<uint8_t> file = kvt::test::EncodePng(image);
  file.resize(kvt::test::ChunkOffset(file, "IEND") - 20);
  const std::string path = dir.File("cut.png", file);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(PNGReadGraphicFile(path.c_str()), nullptr);
    ASSERT_EQ(PNGGetLastError(), KVTPNG32_FORMAT_ERROR);
  }
  ExpectNothingHeld();
}

}  // namespace
