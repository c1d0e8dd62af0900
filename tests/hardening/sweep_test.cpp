// Exhaustive allocation-failure sweeps (sweep.h): for each operation and each file or
// block of its table, the k-th allocation fails, for k = 1, 2, ... until the operation
// no longer reaches the k-th allocation.  Every run must fail with the code of the
// allocation that failed, hold nothing afterwards, leave the folder as it was and, for
// the write, leave an existing target byte for byte as it was.  The last run, which no
// failure reached, must give what the model gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <set>

#include "blocks.h"
#include "cases.h"
#include "parts_files.h"
#include "process.h"
#include "same_block.h"
#include "same_png.h"
#include "seams.h"
#include "sweep.h"
#include "test_files.h"
#include "written_file.h"

namespace kvt::test {
namespace {

struct SweepCount {
  int sweeps = 0;
  uint64_t runs = 0;
  uint64_t threads_refused = 0;     // of the runs
  uint64_t image_read_refused = 0;  // of the runs: memory of the read's own path
  uint64_t interlaced_refused = 0;  // of those: of an interlaced file
};

void Report(const char* what, const SweepCount& count) {
  std::cout << "[ sweeps   ] " << what << ": " << count.sweeps << " sweeps, " << count.runs
            << " runs with one failed allocation each";
  if (count.threads_refused) {
    std::cout << " (" << count.threads_refused << " of a thread or its memory)";
  }
  if (count.image_read_refused) {
    std::cout << " (" << count.image_read_refused << " of the read's own path)";
  }
  std::cout << "\n";
}

// `threaded`: the read's own path forced onto its two threads (seams.h), so that its
// slots and the start of its second thread fail too.
void SweepReadSide(Operation operation, bool threaded) {
  const bool query = operation == Operation::query;
  ForceThreadedReads(threaded);
  TempDir dir;
  SweepCount count;
  std::vector<FileCase> cases = ImageCases();
  for (FileCase& damaged : DamagedFileCases()) cases.push_back(std::move(damaged));
  for (const FileCase& file : cases) {
    SCOPED_TRACE(file.name);
    const std::string path = dir.Path("sweep.png");
    WriteFile(path, file.bytes);
    const WORD clean_code = query ? file.query_outcome : file.read_outcome;
    const std::vector<uint8_t>& clean_block = query ? file.header_block : file.block;
    Returned returned;
    const uint64_t runs = SweepAllocations(
        [&] {
          returned =
              Take(query ? PNGGetFileInformation(path.c_str()) : PNGReadGraphicFile(path.c_str()));
        },
        [&](const SweepRun& run) {
          // Memory that the read's own path for the image data cannot get sends the read
          // down libpng's path, and a second thread that cannot start leaves the path to
          // the calling thread: no failure at all.
          if (!run.reached || run.site == AllocationSite::image_read ||
              run.site == AllocationSite::worker_thread) {
            EXPECT_EQ(returned.outcome, clean_code) << "allocation " << run.k;
            EXPECT_TRUE(SameBlock(returned.bytes, clean_block)) << "allocation " << run.k;
            if (run.site == AllocationSite::image_read) {
              ++count.image_read_refused;
              // The IHDR's interlace method, at its place after the signature.
              if (file.bytes.size() > 28 && file.bytes[28] == 1) ++count.interlaced_refused;
            }
            if (run.site == AllocationSite::worker_thread) ++count.threads_refused;
            return;
          }
          ASSERT_FALSE(returned.present)
              << "allocation " << run.k << " failed, yet a block came back";
          ASSERT_EQ(returned.outcome, ExpectedSweepCode(operation, run))
              << "allocation " << run.k << " (site " << static_cast<int>(run.site) << ")";
        });
    if (testing::Test::HasFailure()) break;
    if (clean_code == KVTPNG32_NO_ERROR) {
      EXPECT_GE(runs, query ? 3u : 5u) << "libpng's records, zlib, the block, the row pointers";
    }
    count.runs += runs;
    ++count.sweeps;
  }
  ForceThreadedReads(false);
  if (testing::Test::HasFailure()) return;
  EXPECT_EQ(LeaksFound(), 0);
  if (!query) {
    EXPECT_GT(count.image_read_refused, 0u) << "the read's own path was never swept";
    EXPECT_GT(count.interlaced_refused, 0u) << "nor its path for interlaced files";
  }
  if (threaded) {
    EXPECT_GT(count.threads_refused, 0u) << "the read's second thread was never refused";
  }
  Report(query ? "query" : threaded ? "read on two threads" : "read", count);
}

TEST(AllocationSweep, EveryFailedAllocationOfTheQueryReleasesEverything) {
  SweepReadSide(Operation::query, false);
}

TEST(AllocationSweep, EveryFailedAllocationOfTheReadReleasesEverything) {
  SweepReadSide(Operation::read, false);
}

TEST(AllocationSweep, EveryFailedAllocationOfTheReadOnTwoThreadsReleasesEverything) {
  SweepReadSide(Operation::read, true);
}

// The read of the module's own files part by part (forced on these small images, on three
// threads): every allocation of the parts and every start of their threads, failed in
// turn, leaves the read to the one stream, with the same block; every other one is the
// read's failure, as ever.
TEST(AllocationSweep, EveryFailedAllocationOfTheReadByPartsReleasesEverything) {
  TempDir dir;
  const std::string path = dir.Path("parts.png");
  SweepCount count;
  uint64_t parts_refused = 0;
  for (const uint16_t bits : {uint16_t{1}, uint16_t{8}, uint16_t{24}}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    HGLOBAL block = MakeFilledBlock(bits, 120, 40, bits, true);
    const size_t filtered = ((size_t{bits} * 120 + 7) / 8 + 1) * 40;
    WriteFile(path, FileWithCut(block, {filtered / 5, filtered / 3}));  // three parts
    GlobalFree(block);
    ForceLibpngReads(true);
    const std::vector<uint8_t> clean = Take(PNGReadGraphicFile(path.c_str())).bytes;
    ForceLibpngReads(false);
    ForcePartsReads(true);
    Returned returned;
    const uint64_t parts_before = PartsReadsDone();
    count.runs += SweepAllocations(
        [&] { returned = Take(PNGReadGraphicFile(path.c_str())); },
        [&](const SweepRun& run) {
          if (!run.reached || run.site == AllocationSite::image_read ||
              run.site == AllocationSite::worker_thread) {
            EXPECT_EQ(returned.outcome, KVTPNG32_NO_ERROR) << "allocation " << run.k;
            EXPECT_TRUE(SameBlock(returned.bytes, clean)) << "allocation " << run.k;
            if (LastPartsDecline() == PartsDecline::out_of_memory) {
              ++parts_refused;
            }
            if (run.site == AllocationSite::worker_thread) {
              ++count.threads_refused;
            }
            return;
          }
          ASSERT_FALSE(returned.present) << "allocation " << run.k;
          ASSERT_EQ(returned.outcome, ExpectedSweepCode(Operation::read, run))
              << "allocation " << run.k;
        });
    ForcePartsReads(false);
    EXPECT_GT(PartsReadsDone(), parts_before) << "the parts were read, the sweep's last run";
    ++count.sweeps;
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(LeaksFound(), 0);
  EXPECT_GT(parts_refused, 0u) << "the parts' memory was never swept";
  EXPECT_GT(count.threads_refused, 0u) << "the parts' threads were never refused";
  Report("read by parts", count);
}

// 1, 4, 8 and 24 bits at several widths, a 24-bit block with two RGBQUADs ahead of its
// pixels, a block whose compressed data fills several IDAT chunks, larger indexed and
// truecolour blocks, and one whose image data takes several segments and threads.
std::vector<std::pair<std::string, std::vector<uint8_t>>> WriteSweepBlocks() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> blocks;
  uint32_t seed = 11;
  for (unsigned bits : {1u, 4u, 8u, 24u}) {
    for (int32_t width : {1, 7, 33}) {
      blocks.emplace_back(std::to_string(bits) + "bit_" + std::to_string(width) + "x3",
                          MakeBlockBytes({bits, width, 3, seed++}));
    }
  }
  blocks.emplace_back("24bit_two_rgbquads", MakeBlockBytes({24, 5, 2, seed++, 2}));
  // Noise does not compress: about 27 KB of image data, four IDAT chunks.
  blocks.emplace_back("24bit_noise_96x96", MakeBlockBytes({24, 96, 96, seed++}));
  blocks.emplace_back("8bit_40x30", MakeBlockBytes({8, 40, 30, 8}));
  blocks.emplace_back("24bit_40x30", MakeBlockBytes({24, 40, 30, 24}));
  // 630 KB of image data: three segments, deflated on three threads.
  blocks.emplace_back("24bit_noise_300x700", MakeBlockBytes({24, 300, 700, seed++}));
  return blocks;
}

// The write, for a new target and for one that exists: no run may change the existing
// file or leave a temporary file, and the caller's block keeps its bytes and lock count.
// The save's records, libpng's and zlib's memory and the row pointers all fail somewhere,
// with both codes; the run that no failure reached writes the block's file, and so does
// every run whose failed allocation was the start of a worker thread or the memory of a
// worker after the first.
TEST(AllocationSweep, EveryFailedAllocationOfTheWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir.Path("target.png");
  const std::vector<uint8_t> old_file = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
  const std::string second_name = dir.Path("second name.png");
  enum class Target { fresh, replaced, in_place };
  // A fixed number, so that the sweep is the same on every machine.
  const ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  SweepCount count;
  // The unnamed temporary file, and the named one of file systems that cannot make those.
  for (const bool unnamed : {true, false}) {
    AllowUnnamedTemporaryFiles(unnamed);
    for (const auto& named : WriteSweepBlocks()) {
      // Plain references: clang before 16 lets no lambda capture a structured binding.
      const std::string& name = named.first;
      const std::vector<uint8_t>& bytes = named.second;
      // A file with a second name is written in place, over a copy of its old contents.
      for (const Target kind : {Target::fresh, Target::replaced, Target::in_place}) {
        const bool existing = kind != Target::fresh;
        const bool linked = kind == Target::in_place;
        SCOPED_TRACE(name +
                     (linked     ? ", a file with two names"
                      : existing ? ", replacing a file"
                                 : ", new file") +
                     (unnamed ? ", unnamed temporary file" : ", named temporary file"));
        HGLOBAL block = BlockFrom(bytes);
        GlobalLock(block);  // the caller's own lock, which must survive every call
        std::remove(second_name.c_str());
        ASSERT_EQ(PNGWriteGraphicFile(target.c_str(), block), 1);
        const std::vector<uint8_t> clean_file = ReadFile(target);
        std::remove(target.c_str());
        if (existing) WriteFile(target, old_file);
        if (linked) {
          ASSERT_EQ(link(target.c_str(), second_name.c_str()), 0);
        }
        const std::vector<std::string> listing = ListFolder(dir.path);
        std::set<WORD> codes;
        WORD result = 0;
        const uint64_t runs = SweepAllocations(
            [&] { result = PNGWriteGraphicFile(target.c_str(), block); },
            [&](const SweepRun& run) {
              const WORD code = PNGGetLastError();
              ASSERT_EQ(LockCount(block), 1u) << "allocation " << run.k;
              ASSERT_TRUE(SameBlock(BlockContents(block), bytes)) << "allocation " << run.k;
              if (!run.reached) {
                ASSERT_EQ(result, 1) << "the run without a failure, code " << code;
                const std::vector<std::string> saved =
                    linked ? std::vector<std::string>{"second name.png", "target.png"}
                           : std::vector<std::string>{"target.png"};
                EXPECT_EQ(ListFolder(dir.path), saved);
                EXPECT_EQ(WrittenFileDifference(ReadFile(target), bytes), "");
                if (linked) {
                  EXPECT_EQ(ReadFile(second_name), ReadFile(target));
                }
                return;
              }
              ASSERT_EQ(code, ExpectedSweepCode(Operation::write, run))
                  << "allocation " << run.k << " (site " << static_cast<int>(run.site) << ")";
              if (run.site == AllocationSite::worker_thread ||
                  run.site == AllocationSite::worker_memory) {
                ++count.threads_refused;
                ASSERT_EQ(result, 1) << "allocation " << run.k;
                ASSERT_TRUE(SamePngFile(ReadFile(target), clean_file, "the full run's"))
                    << "allocation " << run.k << ": fewer threads";
                if (!linked) std::remove(target.c_str());
                if (existing) WriteFile(target, old_file);  // through both names when linked
                return;
              }
              codes.insert(code);
              ASSERT_EQ(result, 0) << "allocation " << run.k << " failed, yet the write succeeded";
              ASSERT_EQ(ListFolder(dir.path), listing) << "allocation " << run.k;
              if (existing) {
                ASSERT_EQ(ReadFile(target), old_file) << "allocation " << run.k;
              }
              if (linked) {
                ASSERT_EQ(ReadFile(second_name), old_file) << "allocation " << run.k;
              }
            });
        EXPECT_GE(runs, 6u) << "the save's records, libpng's and zlib's memory, the row pointers";
        EXPECT_EQ(codes, (std::set<WORD>{KVTPNG32_MEMORY_ERROR, KVTPNG32_WRITE_ERROR}));
        count.runs += runs;
        ++count.sweeps;
        GlobalUnlock(block);
        GlobalFree(block);
        if (testing::Test::HasFailure()) {
          AllowUnnamedTemporaryFiles(true);
          return;
        }
      }
    }
  }
  AllowUnnamedTemporaryFiles(true);
  EXPECT_GT(count.threads_refused, 0u) << "the sweep reaches the parallel write";
  EXPECT_EQ(LeaksFound(), 0);
  Report("write", count);
}

}  // namespace
}  // namespace kvt::test
