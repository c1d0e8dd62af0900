// Soak: 10,000 reads of damaged files and 10,000 failed writes in one process.  Heap in
// use, resident memory, descriptors, libpng's heap blocks and global blocks are measured
// after the first 1,000 of each and again at the end; everything must be flat.
//
// The process is a child of the test, so that the file-size limit that makes writes fail
// part-way stays with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "blocks.h"
#include "holdings.h"
#include "png_builder.h"
#include "process.h"
#include "seams.h"
#include "test_files.h"

namespace kvt::test {
namespace {

constexpr int kRounds = 10000;
constexpr int kCheckpoint = 1000;
// Room for the allocator's own bookkeeping to settle; a leak of a single byte per call
// would pass 9,000 bytes.
constexpr uint64_t kHeapSlack = 64 * 1024;
constexpr uint64_t kResidentSlack = 4 * 1024 * 1024;

struct Snapshot {
  uint64_t heap_bytes;
  uint64_t resident_bytes;
  Holdings holdings;
};

Snapshot Take() {
  return Snapshot{HeapBytesInUse(), ResidentBytes(), Now()};
}

// Damaged files of several kinds: cut in each region, bad CRCs, bad header values,
// corrupt image data.
std::vector<std::vector<uint8_t>> DamagedFiles() {
  PngImage image;
  image.width = 13;
  image.height = 11;
  image.color_type = kRgba;
  image.interlaced = true;
  for (unsigned i = 0; i < 13 * 11 * 4; ++i)
    image.samples.push_back(static_cast<uint16_t>(i * 131 % 256));
  image.bkgd = {0, 1, 0, 2, 0, 3};
  image.text_before = {std::string("Comment\0soak", 12)};
  const std::vector<uint8_t> good = EncodePng(image);
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t cut : {size_t{0}, size_t{5}, size_t{20}, size_t{40}, good.size() / 2,
                     good.size() - 13, good.size() - 1}) {
    damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  for (size_t flip : {size_t{3}, size_t{17}, size_t{30}, good.size() / 2, good.size() - 20}) {
    std::vector<uint8_t> file = good;
    file[flip] ^= 0x40;
    damaged.push_back(file);
  }
  // Image data that inflates to garbage but has correct CRCs.
  std::vector<uint8_t> garbage = PngSignature();
  const std::vector<uint8_t> ihdr = Chunk("IHDR", IhdrData(40, 40, 8, kRgb, 1));
  const std::vector<uint8_t> idat = Chunk("IDAT", {0x78, 0x9c, 0xff, 0xff, 0x00, 0x01, 0x02});
  const std::vector<uint8_t> iend = Chunk("IEND", {});
  for (const auto* part : {&ihdr, &idat, &iend})
    garbage.insert(garbage.end(), part->begin(), part->end());
  damaged.push_back(garbage);
  return damaged;
}

struct SoakResult {
  Snapshot start, checkpoint, end;
  int unexpected = 0;
};

void Print(const char* what, const Snapshot& s) {
  std::fprintf(stderr,
               "[ soak     ] %-22s heap %9llu B  resident %9llu B  descriptors %3d  libpng blocks "
               "%lld  global blocks %llu\n",
               what, static_cast<unsigned long long>(s.heap_bytes),
               static_cast<unsigned long long>(s.resident_bytes), s.holdings.descriptors,
               static_cast<long long>(s.holdings.libpng_heap_blocks),
               static_cast<unsigned long long>(s.holdings.global_blocks));
}

int Soak() {
  signal(SIGXFSZ, SIG_IGN);
  TempDir dir;
  const std::vector<std::vector<uint8_t>> damaged = DamagedFiles();
  std::vector<std::string> paths;
  for (size_t i = 0; i < damaged.size(); ++i) {
    paths.push_back(dir.Path("damaged" + std::to_string(i) + ".png"));
    WriteFile(paths.back(), damaged[i]);
  }
  // Failed writes of four kinds: stopped by the file-size limit part-way, a malformed
  // block, a folder that does not exist, and an allocation failure somewhere inside.
  TempDir out;
  const std::string target = out.Path("target.png");
  const std::vector<uint8_t> old_file = {'k', 'e', 'e', 'p'};
  WriteFile(target, old_file);
  HGLOBAL big = BlockFrom(MakeBlockBytes({24, 64, 64, 1}));  // about 12 KB of PNG: passes 4 KiB
  HGLOBAL small = BlockFrom(MakeBlockBytes({8, 9, 9, 2}));
  std::vector<uint8_t> bad_bytes = MakeBlockBytes({8, 9, 9, 3});
  bad_bytes.resize(bad_bytes.size() - 1);  // one byte short of its rows
  HGLOBAL malformed = BlockFrom(bad_bytes);
  const std::string missing = out.Path("no such folder/target.png");

  rlimit size_limit{};
  getrlimit(RLIMIT_FSIZE, &size_limit);
  size_limit.rlim_cur = 4096;
  if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 90;

  SoakResult result;
  auto round = [&](int i) {
    const std::string& path = paths[static_cast<size_t>(i) % paths.size()];
    HGLOBAL read = PNGReadGraphicFile(path.c_str());
    if (read || PNGGetLastError() != KVTPNG32_FORMAT_ERROR) ++result.unexpected;
    GlobalFree(read);

    WORD written = 0;
    WORD expected = 0;
    switch (i % 4) {
      case 0:
        written = PNGWriteGraphicFile(target.c_str(), big);
        expected = KVTPNG32_WRITE_ERROR;
        break;
      case 1:
        written = PNGWriteGraphicFile(target.c_str(), malformed);
        expected = KVTPNG32_MEMORY_ERROR;
        break;
      case 2:
        written = PNGWriteGraphicFile(missing.c_str(), small);
        expected = KVTPNG32_CREATE_ERROR;
        break;
      default:
        // Allocations 1 to 12 of a small write: all of them are reached.
        FailNthAllocation(1 + static_cast<uint64_t>(i / 4) % 12);
        written = PNGWriteGraphicFile(target.c_str(), small);
        FailNthAllocation(0);
        expected = PNGGetLastError() == KVTPNG32_WRITE_ERROR ? KVTPNG32_WRITE_ERROR
                                                             : KVTPNG32_MEMORY_ERROR;
        break;
    }
    if (written != 0 || PNGGetLastError() != expected) ++result.unexpected;
  };

  result.start = Take();
  for (int i = 0; i < kCheckpoint; ++i) round(i);
  result.checkpoint = Take();
  for (int i = kCheckpoint; i < kRounds; ++i) round(i);
  result.end = Take();

  Print("at the start", result.start);
  Print("after 1,000 of each", result.checkpoint);
  Print("after 10,000 of each", result.end);
  int failures = 0;
  if (result.unexpected) {
    std::fprintf(stderr, "%d calls did not fail as expected\n", result.unexpected);
    ++failures;
  }
  if (!(result.end.holdings == result.checkpoint.holdings) ||
      !(result.end.holdings == result.start.holdings)) {
    std::fprintf(stderr, "descriptors or blocks are not flat\n");
    ++failures;
  }
  if (result.end.heap_bytes > result.checkpoint.heap_bytes + kHeapSlack) {
    std::fprintf(
        stderr, "the heap grew by %llu bytes over 9,000 rounds\n",
        static_cast<unsigned long long>(result.end.heap_bytes - result.checkpoint.heap_bytes));
    ++failures;
  }
  if (!UnderSanitizerAllocator() && !UnderValgrind() &&
      result.end.resident_bytes > result.checkpoint.resident_bytes + kResidentSlack) {
    std::fprintf(stderr, "resident memory grew by %llu bytes over 9,000 rounds\n",
                 static_cast<unsigned long long>(result.end.resident_bytes -
                                                 result.checkpoint.resident_bytes));
    ++failures;
  }
  if (ReadFile(target) != old_file ||
      ListFolder(out.path) != std::vector<std::string>{"target.png"}) {
    std::fprintf(stderr, "a failed write changed the folder\n");
    ++failures;
  }
  GlobalFree(big);
  GlobalFree(small);
  GlobalFree(malformed);
  return failures;
}

TEST(Soak, TenThousandDamagedReadsAndFailedWritesLeaveEverythingFlat) {
  EXPECT_EQ(RunInChild(Soak), 0);
}

}  // namespace
}  // namespace kvt::test
