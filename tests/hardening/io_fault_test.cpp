// I/O faults: files cut at every byte, writes that the file-size limit stops at every
// 4 KiB of output, and a target folder that disappears while a write is under way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "hardening.h"
#include "seams.h"
#include "test_files.h"

namespace kvt::test {
namespace {

// Where the query stops reading: just past the header of the first IDAT chunk.
size_t EndOfFirstIdatHeader(const std::vector<uint8_t>& file) {
  for (size_t at = 8; at + 8 <= file.size();) {
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) return at + 8;
    const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                            uint32_t{file[at + 2]} << 8 | file[at + 3];
    at += 12 + length;
  }
  return file.size();
}

// Every prefix of a file with chunks on both sides of its image data: the read fails with
// FormatError for every one but the whole file; the query succeeds exactly from the
// point where it has seen the first IDAT chunk's header, and fails with MemoryError
// before it.
TEST(ShortFiles, EveryPrefixFailsWithItsCode) {
  PngImage image;
  image.width = 9;
  image.height = 7;
  image.color_type = kRgba;
  image.interlaced = true;
  for (unsigned i = 0; i < 9 * 7 * 4; ++i)
    image.samples.push_back(static_cast<uint16_t>(i * 37 % 256));
  image.bkgd = {0, 10, 0, 20, 0, 30};
  image.gamma = 100000;
  image.text_before = {std::string("Title\0short files", 17)};
  const std::vector<uint8_t> whole = EncodePng(image);
  const size_t query_needs = EndOfFirstIdatHeader(whole);
  ASSERT_LT(query_needs, whole.size());

  TempDir dir;
  const std::string path = dir.Path("cut.png");
  const Holdings before = Now();
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE("first " + std::to_string(length) + " of " + std::to_string(whole.size()) +
                 " bytes");
    WriteFile(path, std::vector<uint8_t>(whole.begin(),
                                         whole.begin() + static_cast<std::ptrdiff_t>(length)));
    HGLOBAL query = PNGGetFileInformation(path.c_str());
    const WORD query_code = PNGGetLastError();
    HGLOBAL read = PNGReadGraphicFile(path.c_str());
    const WORD read_code = PNGGetLastError();
    const bool whole_file = length == whole.size();
    EXPECT_EQ(query != nullptr, length >= query_needs);
    EXPECT_EQ(query_code, length >= query_needs ? KVTPNG32_NO_ERROR : KVTPNG32_MEMORY_ERROR);
    EXPECT_EQ(read != nullptr, whole_file);
    EXPECT_EQ(read_code, whole_file ? KVTPNG32_NO_ERROR : KVTPNG32_FORMAT_ERROR);
    GlobalFree(query);
    GlobalFree(read);
    ASSERT_EQ(Now(), before);
  }
  std::cout << "[ prefixes ] " << whole.size() + 1 << " prefixes of a " << whole.size()
            << "-byte file, the query needing " << query_needs << " bytes\n";
}

struct LimitedWrite {
  std::string folder;
  std::vector<uint8_t> block;
  std::vector<uint8_t> old_file;
  uint64_t png_size;  // the size of the file a write without limit makes
};

// In a child process, so that the limit and the ignored signal stay there: for every
// multiple of 4 KiB below the file's size the write must fail with WriteError, keep the
// old file and leave nothing; at the size and above it must succeed.
int WriteUnderEveryLimit(void* opaque) {
  const auto& job = *static_cast<const LimitedWrite*>(opaque);
  signal(SIGXFSZ, SIG_IGN);
  const std::string target = job.folder + "/target.png";
  HGLOBAL block = BlockFrom(job.block);
  const Holdings before = Now();
  int failures = 0;
  uint64_t limit = 0;
  for (bool past_size = false; !past_size; limit += 4096) {
    past_size = limit >= job.png_size;
    WriteFile(target, job.old_file);
    rlimit size_limit{};
    getrlimit(RLIMIT_FSIZE, &size_limit);
    size_limit.rlim_cur = past_size ? RLIM_INFINITY : limit;
    if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 90;
    const WORD result = PNGWriteGraphicFile(target.c_str(), block);
    const WORD code = PNGGetLastError();
    size_limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &size_limit);
    const bool kept = ReadFile(target) == job.old_file;
    const bool alone = ListFolder(job.folder) == std::vector<std::string>{"target.png"};
    const bool released = Now() == before && LockCount(block) == 0;
    const bool ok = past_size ? result == 1 && code == KVTPNG32_NO_ERROR && !kept
                              : result == 0 && code == KVTPNG32_WRITE_ERROR && kept;
    if (!ok || !alone || !released) {
      std::fprintf(stderr, "limit %llu: result %u, code %u, old file %s, folder %s, %s\n",
                   static_cast<unsigned long long>(limit), result, code, kept ? "kept" : "replaced",
                   alone ? "clean" : "has leftovers", released ? "released" : "something held");
      ++failures;
    }
  }
  std::fprintf(stderr, "[ limits   ] %llu limits of 4 KiB steps for a file of %llu bytes\n",
               static_cast<unsigned long long>(limit / 4096),
               static_cast<unsigned long long>(job.png_size));
  GlobalFree(block);
  return failures == 0 ? 0 : 1;
}

// Gradients with a little noise: image data of three segments that compresses to a few
// dozen 4 KiB steps.
std::vector<uint8_t> SmoothBlockBytes(int32_t width, int32_t height) {
  std::vector<uint8_t> bytes = BlockBytes(24, width, height, 1);
  for (size_t i = 40; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i / 7 % 200 + bytes[i] % 3);
  }
  return bytes;
}

TEST(FailedWrites, AFileSizeLimitAtEvery4KiBKeepsTheOldFile) {
  const ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  const struct {
    const char* name;
    std::vector<uint8_t> block;
  } cases[] = {{"8-bit block", BlockBytes(8, 160, 120, 8)},
               {"24-bit block", BlockBytes(24, 160, 120, 24)},
               {"24-bit block of three segments", SmoothBlockBytes(300, 700)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LimitedWrite job{dir.path, c.block, {'o', 'l', 'd'}, 0};
    // The size of the file a write without a limit makes, from a folder of its own.
    TempDir probe;
    HGLOBAL block = BlockFrom(job.block);
    ASSERT_EQ(PNGWriteGraphicFile(probe.Path("size.png").c_str(), block), 1);
    GlobalFree(block);
    job.png_size = ReadFile(probe.Path("size.png")).size();
    ASSERT_GT(job.png_size, 3 * 4096u) << "the file should span several 4 KiB steps";
    EXPECT_EQ(RunInChild(WriteUnderEveryLimit, &job), 0);
  }
}

struct Removal {
  std::string folder;
  bool ran = false;
  bool had_temporary_file = false;  // the write had created its file when the folder went
};

// Removes the folder and everything in it, as another program might while we write.
void RemoveFolder(void* opaque) {
  auto* removal = static_cast<Removal*>(opaque);
  removal->ran = true;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(removal->folder, ignored)) {
    if (entry.path().filename() != "target.png") removal->had_temporary_file = true;
  }
  std::filesystem::remove_all(removal->folder, ignored);
}

void RemoveFolderAtEveryAllocation(const std::vector<uint8_t>& pixels) {
  TempDir parent;
  HGLOBAL block = BlockFrom(pixels);
  const Holdings before = Now();
  uint64_t runs = 0;
  for (uint64_t k = 1;; ++k) {
    Removal removal{parent.Path("folder")};
    std::filesystem::create_directory(removal.folder);
    const std::string target = removal.folder + "/target.png";
    WriteFile(target, {'o', 'l', 'd'});
    CallAtNthAllocation(k, RemoveFolder, &removal);
    const WORD result = PNGWriteGraphicFile(target.c_str(), block);
    CallAtNthAllocation(0, nullptr, nullptr);
    const WORD code = PNGGetLastError();
    ASSERT_EQ(Now(), before) << "allocation " << k;
    ASSERT_EQ(LockCount(block), 0u);
    if (!removal.ran) {
      EXPECT_EQ(result, 1) << "the write that nothing disturbed, code " << code;
      break;
    }
    ++runs;
    ASSERT_EQ(result, 0) << "allocation " << k << ": the folder went, yet the write succeeded";
    ASSERT_EQ(code, removal.had_temporary_file ? KVTPNG32_WRITE_ERROR : KVTPNG32_CREATE_ERROR)
        << "allocation " << k;
    ASSERT_FALSE(FileExists(removal.folder)) << "allocation " << k << ": the folder came back";
    ASSERT_EQ(ListFolder(parent.path), std::vector<std::string>{}) << "allocation " << k;
    ASSERT_LT(k, 5000u);
  }
  EXPECT_GT(runs, 10u);
  std::cout << "[ removal  ] the folder removed at " << runs << " points of the write\n";
  GlobalFree(block);
}

// The folder is removed at each allocation of the write in turn, also of one whose image
// data takes three segments and threads.  Before the temporary file exists the write
// cannot create it (CreateError); after, the rename cannot land (WriteError).  Either way
// nothing is held and nothing appears anywhere.
TEST(FailedWrites, TheTargetFolderRemovedDuringTheWrite) {
  const ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  for (const std::vector<uint8_t>& pixels :
       {BlockBytes(24, 96, 96, 3), SmoothBlockBytes(300, 700)}) {
    RemoveFolderAtEveryAllocation(pixels);
  }
}

}  // namespace
}  // namespace kvt::test
