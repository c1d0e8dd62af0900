// Several threads calling the shared library at once, each on its own files and all on
// one shared file, and writes whose image data runs on threads of their own.  Built and
// run under ThreadSanitizer too (the tsan preset), where any data race in the module
// fails the test.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "blocks.h"
#include "dib_model.h"
#include "kvtpng32.h"
#include "png_builder.h"
#include "same_png.h"
#include "test_files.h"

namespace {

using kvt::test::PngImage;

constexpr unsigned kThreads = 8;
constexpr unsigned kRounds = 12;

// A truecolour image that differs from thread to thread; odd threads interlace it.
PngImage Truecolour(unsigned t) {
  PngImage image;
  image.width = 37 + t;
  image.height = 23;
  image.color_type = kvt::test::kRgb;
  image.interlaced = t % 2 == 1;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      image.samples.push_back(static_cast<uint16_t>((x * 9 + t * 31) & 0xFF));
      image.samples.push_back(static_cast<uint16_t>((y * 11) & 0xFF));
      image.samples.push_back(static_cast<uint16_t>((x + y + t) & 0xFF));
    }
  }
  return image;
}

// A 16-bit image with alpha: the read composites it and takes the 24-bit road, whose
// palette is the shared colour cube.
PngImage SharedImage() {
  PngImage image;
  image.width = 19;
  image.height = 17;
  image.bit_depth = 16;
  image.color_type = kvt::test::kRgba;
  for (uint32_t i = 0; i < image.width * image.height; ++i) {
    image.samples.push_back(static_cast<uint16_t>(i * 257));
    image.samples.push_back(static_cast<uint16_t>(0xFFFF - i * 100));
    image.samples.push_back(0x8000);
    image.samples.push_back(0xFFFF);
  }
  return image;
}

// Where a block differs from the one the model gives `image`; empty when it does not.
std::string Difference(HGLOBAL block, const PngImage& image) {
  return kvt::test::BlockDifference(kvt::test::BlockContents(block),
                                    kvt::test::ExpectedBlock(image));
}

// One thread's work: query, read, write, read back, and a failure, round after round;
// after every call the thread's own outcome code must be the one that call recorded.
// All threads also write one shared block, each to its own file.
void Work(unsigned t, const std::string& folder, const std::string& shared, HGLOBAL shared_block,
          std::latch& start, std::vector<std::string>& problems) {
  const PngImage shared_image = SharedImage();
  const PngImage image = Truecolour(t);
  const std::string in = folder + "/in" + std::to_string(t) + ".png";
  const std::string out = folder + "/out" + std::to_string(t) + ".png";
  kvt::test::WriteFile(in, kvt::test::EncodePng(image));
  auto problem = [&](const std::string& what) { problems.push_back(what); };
  start.arrive_and_wait();

  for (unsigned round = 0; round < kRounds && problems.empty(); ++round) {
    HGLOBAL header = PNGGetFileInformation(in.c_str());
    if (!header || PNGGetLastError() != KVTPNG32_NO_ERROR) problem("query failed");
    GlobalFree(header);

    HGLOBAL block = PNGReadGraphicFile(in.c_str());
    if (!block || PNGGetLastError() != KVTPNG32_NO_ERROR) {
      problem("read failed");
      break;
    }
    const std::string pixels = Difference(block, image);
    if (!pixels.empty()) problem("the block differs at " + pixels);

    if (PNGWriteGraphicFile(out.c_str(), block) != 1 || PNGGetLastError() != KVTPNG32_NO_ERROR) {
      problem("write failed");
    }
    HGLOBAL again = PNGReadGraphicFile(out.c_str());
    if (!again || !Difference(again, image).empty()) {
      problem("the written file reads back differently");
    }
    GlobalFree(again);
    GlobalFree(block);

    if (PNGReadGraphicFile((folder + "/missing.png").c_str()) ||
        PNGGetLastError() != KVTPNG32_OPEN_ERROR) {
      problem("a missing file did not give this thread an open error");
    }
    HGLOBAL common = PNGReadGraphicFile(shared.c_str());
    if (!common || !Difference(common, shared_image).empty()) {
      problem("the shared file read differently");
    }
    GlobalFree(common);
    const std::string copy = folder + "/copy" + std::to_string(t) + ".png";
    if (PNGWriteGraphicFile(copy.c_str(), shared_block) != 1)
      problem("the shared block's write failed");
  }
}

TEST(Threads, OverlappingCallsKeepTheirOwnResultsAndCodes) {
  kvt::test::TempDir folder;
  const std::string shared = folder.Path("shared.png");
  kvt::test::WriteFile(shared, kvt::test::EncodePng(SharedImage()));
  HGLOBAL reference = PNGReadGraphicFile(shared.c_str());
  ASSERT_NE(reference, nullptr) << "single-threaded read of the shared file";
  ASSERT_EQ(Difference(reference, SharedImage()), "");

  std::latch start(kThreads);
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back(Work, t, folder.path, shared, reference, std::ref(start),
                         std::ref(problems[t]));
  }
  for (std::thread& thread : threads) thread.join();
  for (unsigned t = 0; t < kThreads; ++t) {
    for (const std::string& problem : problems[t])
      ADD_FAILURE() << "thread " << t << ": " << problem;
  }

  // The shared block is as it was read, and so are its copies; this thread's code is its
  // own last call's.
  HGLOBAL after = PNGReadGraphicFile(shared.c_str());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(Difference(after, SharedImage()), "");
  EXPECT_EQ(Difference(reference, SharedImage()), "") << "the shared block is only read";
  for (unsigned t = 0; t < kThreads; ++t) {
    HGLOBAL copy = PNGReadGraphicFile(folder.Path("copy" + std::to_string(t) + ".png").c_str());
    ASSERT_NE(copy, nullptr) << "copy " << t;
    EXPECT_EQ(Difference(copy, SharedImage()), "") << "copy " << t;
    GlobalFree(copy);
  }
  PNGReadGraphicFile(folder.Path("missing.png").c_str());
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_OPEN_ERROR);
  HGLOBAL last = PNGGetFileInformation(shared.c_str());
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_NO_ERROR);
  GlobalFree(last);
  GlobalFree(after);
  GlobalFree(reference);
}

// A picture of smooth gradients with a little noise, large enough for several segments
// of image data.
PngImage LargeTruecolour() {
  PngImage image;
  image.width = 900;
  image.height = 640;
  image.color_type = kvt::test::kRgb;
  uint32_t noise = 1;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      image.samples.push_back(static_cast<uint16_t>((x / 4 + (noise >> 29)) & 0xFF));
      image.samples.push_back(static_cast<uint16_t>((y / 3 + x / 7) & 0xFF));
      image.samples.push_back(static_cast<uint16_t>((x * y / 97) & 0xFF));
    }
  }
  return image;
}

// The write's own worker threads, under several host threads at once: every file is the
// one a write on one thread makes, and reads back to the image.
TEST(Threads, ParallelWritesGiveTheBytesOfASerialOne) {
  constexpr unsigned kWriters = 3;
  kvt::test::TempDir folder;
  const std::string source = folder.Path("large.png");
  const PngImage image = LargeTruecolour();
  kvt::test::WriteFile(source, kvt::test::EncodePng(image));
  HGLOBAL block = PNGReadGraphicFile(source.c_str());
  ASSERT_NE(block, nullptr);

  std::vector<uint8_t> serial;
  {
    kvt::test::ScopedEnvironment one("KVTPNG32_THREADS", "1");
    ASSERT_EQ(PNGWriteGraphicFile(folder.Path("serial.png").c_str(), block), 1);
    serial = kvt::test::ReadFile(folder.Path("serial.png"));
  }
  // Set before any thread starts: the environment is not to change while threads read it.
  kvt::test::ScopedEnvironment eight("KVTPNG32_THREADS", "8");
  std::vector<WORD> results(kWriters + 1);
  std::vector<WORD> codes(kWriters + 1);
  auto write = [&](unsigned writer) {
    const std::string path = folder.Path("parallel" + std::to_string(writer) + ".png");
    results[writer] = PNGWriteGraphicFile(path.c_str(), block);
    codes[writer] = PNGGetLastError();
  };
  std::vector<std::thread> writers;
  for (unsigned w = 1; w <= kWriters; ++w) writers.emplace_back(write, w);
  write(0);
  for (std::thread& writer : writers) writer.join();

  for (unsigned w = 0; w <= kWriters; ++w) {
    EXPECT_EQ(results[w], 1) << "writer " << w;
    EXPECT_EQ(codes[w], KVTPNG32_NO_ERROR) << "writer " << w;
    const std::string path = folder.Path("parallel" + std::to_string(w) + ".png");
    EXPECT_TRUE(kvt::test::SamePngFile(kvt::test::ReadFile(path), serial, "one thread's"))
        << "writer " << w;
  }
  HGLOBAL back = PNGReadGraphicFile(folder.Path("parallel0.png").c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Difference(back, image), "");
  GlobalFree(back);
  GlobalFree(block);
}

}  // namespace
