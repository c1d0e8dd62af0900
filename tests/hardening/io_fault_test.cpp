// I/O faults: files cut at every byte, writes that the file-size limit stops part-way or
// that fill the device, a target folder that disappears while a write is under way, and
// the descriptors an operation holds while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "blocks.h"
#include "holdings.h"
#include "png_builder.h"
#include "png_chunks.h"
#include "process.h"
#include "seams.h"
#include "sweep.h"
#include "test_files.h"
#include "written_file.h"

namespace kvt::test {
namespace {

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
  // The query stops reading just past the header of the first IDAT chunk.
  const size_t query_needs = ChunkOffset(whole, "IDAT") + 8;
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

// A write that a file-size limit stops: for every limit below the file's size the write
// fails part-way with WriteError, keeps the old file and leaves nothing; at the size and
// above it succeeds.  In a child process, so that the limit and the ignored signal stay
// there.  Returns the number of limits that went wrong, each reported on stderr.
// With `linked` the target has a second name and is written in place: the new contents
// go to a file of their own first, so a limit stops them before the target is touched;
// below the old file's own size not even the copy of the old contents can be made.
int WriteUnderFileSizeLimits(const std::string& target, const std::vector<uint8_t>& block_bytes,
                             const std::vector<uint64_t>& limits, uint64_t png_size, bool linked) {
  signal(SIGXFSZ, SIG_IGN);
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  const std::string folder = target.substr(0, target.rfind('/'));
  const std::string name = target.substr(target.rfind('/') + 1);
  const std::string second_name = folder + "/second";
  std::vector<std::string> listing = {name};
  if (linked) {
    WriteFile(target, old_file);
    if (link(target.c_str(), second_name.c_str()) != 0) return 91;
    listing = {name, "second"};
    std::sort(listing.begin(), listing.end());
  }
  HGLOBAL block = BlockFrom(block_bytes);
  const Holdings before = Now();
  int failures = 0;
  for (uint64_t limit : limits) {
    const bool fits = limit >= png_size;
    WriteFile(target, old_file);
    rlimit size_limit{};
    getrlimit(RLIMIT_FSIZE, &size_limit);
    size_limit.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 90;
    const WORD result = PNGWriteGraphicFile(target.c_str(), block);
    const WORD code = PNGGetLastError();
    size_limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &size_limit);
    const std::vector<uint8_t> now = ReadFile(target);
    const bool kept = now == old_file;
    const bool alone = ListFolder(folder) == listing && (!linked || ReadFile(second_name) == now);
    const bool released = Now() == before && LockCount(block) == 0;
    const bool ok = fits ? result == 1 && code == KVTPNG32_NO_ERROR &&
                               WrittenFileDifference(now, block_bytes).empty()
                         : result == 0 && code == KVTPNG32_WRITE_ERROR && kept;
    if (!ok || !alone || !released) {
      std::fprintf(stderr, "limit %llu: result %u, code %u, old file %s, folder %s, %s\n",
                   static_cast<unsigned long long>(limit), result, code, kept ? "kept" : "replaced",
                   alone ? "clean" : "has leftovers", released ? "released" : "something held");
      ++failures;
    }
  }
  GlobalFree(block);
  return failures;
}

// Blocks whose image data takes three segments, deflated on three threads: noise, and
// gradients that compress to a few dozen 4 KiB steps.
constexpr BlockShape kThreeSegments{24, 300, 700, 5};
constexpr BlockShape kThreeSmoothSegments{24, 300, 700, 6, kTableOfBitCount, true};

// Limits at every 4 KiB of the new file, and limits inside the first chunk, halfway and
// one byte short, also while the threads of a write of three segments are at work, for a
// target whose path is far longer than 260 characters (so that the cleanup handles such
// names too), and for targets whose paths come up to the system's
// limit (PATH_MAX, 4,096 bytes with the terminating null) with a short file name, so that
// the temporary file's name beside them would not fit as a path.
TEST(FailedWrites, AFileSizeLimitKeepsTheOldFile) {
  const ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  const struct {
    const char* name;
    BlockShape block;
    bool long_path;
    size_t path_length;  // of the target, when not 0
    bool every_4_kib;
    bool linked = false;  // the target has two names: written in place
  } cases[] = {
      {"8-bit block, every 4 KiB", {8, 160, 120, 8}, false, 0, true},
      {"8-bit block with two names, every 4 KiB", {8, 160, 120, 8}, false, 0, true, true},
      {"24-bit block of three segments with two names, every 4 KiB", kThreeSmoothSegments, false, 0,
       true, true},
      {"24-bit block, every 4 KiB", {24, 160, 120, 24}, false, 0, true},
      {"24-bit block of three segments, every 4 KiB", kThreeSmoothSegments, false, 0, true},
      {"24-bit block, a long path", {24, 120, 90, 17}, true, 0, false},
      {"24-bit block of three segments, a long path", kThreeSegments, true, 0, false},
      {"a path of 4,070 bytes", {24, 120, 90, 17}, false, 4070, false},
      {"a path of 4,083 bytes", {24, 120, 90, 18}, false, 4083, false},
      {"a path of 4,094 bytes", {24, 120, 90, 17}, false, 4094, false},
      {"a path of 4,095 bytes", {24, 120, 90, 17}, false, 4095, false},
  };
  const std::string short_name = "target.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string folder = dir.path;
    for (int i = 0; c.long_path && i < 3; ++i) {
      folder += "/" + std::string(200, static_cast<char>('a' + i));
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    if (c.path_length) folder = NestedFolder(dir.Path("n"), c.path_length - 1 - short_name.size());
    ASSERT_FALSE(folder.empty());
    const std::string target =
        folder + "/" + (c.long_path ? std::string(200, 'p') + ".png" : short_name);
    ASSERT_TRUE(!c.path_length || target.size() == c.path_length);
    const std::vector<uint8_t> bytes = MakeBlockBytes(c.block);
    // The size of the file a write without a limit makes, from a folder of its own.
    TempDir probe;
    HGLOBAL block = BlockFrom(bytes);
    ASSERT_EQ(PNGWriteGraphicFile(probe.Path("size.png").c_str(), block), 1);
    GlobalFree(block);
    const uint64_t size = ReadFile(probe.Path("size.png")).size();
    ASSERT_GT(size, 3 * 4096u) << "the file should span several 4 KiB steps";
    std::vector<uint64_t> limits;
    if (c.every_4_kib) {
      for (uint64_t limit = 0; limit < size + 4096; limit += 4096) limits.push_back(limit);
    } else {
      limits = {100, size / 2, size - 1, size};
    }
    EXPECT_EQ(
        RunInChild([&] { return WriteUnderFileSizeLimits(target, bytes, limits, size, c.linked); }),
        0);
    std::cout << "[ limits   ] " << limits.size() << " file-size limits for a file of " << size
              << " bytes\n";
  }
}

// With `linked` the target has a second name and is written in place over its old
// contents: the new ones find no room before it is touched.
void FillTheDeviceDuringAWrite(const std::vector<uint8_t>& bytes, bool linked) {
  TempDir dir;
  const std::string mount_point = dir.Path("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  const std::vector<uint8_t> old_file(3000, 'o');
  const auto mount_small_tmpfs = [&]() -> std::string {
    std::string why = EnterPrivateMountNamespace(dir.path);
    if (why.empty() &&
        mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
      why = std::string("mounting a tmpfs: ") + std::strerror(errno);
    }
    return why;
  };
  std::string why;
  const int status = RunInChild(
      mount_small_tmpfs,
      [&] {
        const std::string folder = NestedFolder(mount_point + "/n", 4083 - 8);
        if (folder.empty()) return 91;
        const std::string target = folder + "/old.png";
        WriteFile(target, old_file);
        std::vector<std::string> listing = {"old.png"};
        if (linked) {
          if (link(target.c_str(), (folder + "/second").c_str()) != 0) return 93;
          listing = {"old.png", "second"};
        }
        // Fill the device, then leave 8 KiB, far less than the new file needs.
        const std::string filler = mount_point + "/filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::vector<uint8_t> chunk(4096, 0xA5);
        off_t filled = 0;
        while (write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
          filled += static_cast<off_t>(chunk.size());
        }
        if (filled <= 8192 || ftruncate(fd, filled - 8192) != 0) return 92;
        close(fd);

        HGLOBAL block = BlockFrom(bytes);
        const Holdings before = Now();
        int failures = 0;
        const WORD full_result = PNGWriteGraphicFile(target.c_str(), block);
        const WORD full_code = PNGGetLastError();
        if (full_result != 0 || full_code != KVTPNG32_WRITE_ERROR || ReadFile(target) != old_file ||
            ListFolder(folder) != listing || Now() != before) {
          std::fprintf(stderr, "full device: result %u, code %u, or the file or folder changed\n",
                       full_result, full_code);
          ++failures;
        }
        unlink(filler.c_str());
        if (PNGWriteGraphicFile(target.c_str(), block) != 1 ||
            !WrittenFileDifference(ReadFile(target), bytes).empty() ||
            ListFolder(folder) != listing ||
            (linked && ReadFile(folder + "/second") != ReadFile(target))) {
          std::fprintf(stderr, "with room again, the write did not replace the file\n");
          ++failures;
        }
        GlobalFree(block);
        return failures;
      },
      &why);
  if (status == kNoSetup) GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
  EXPECT_EQ(status, 0);
}

// A device that fills up during the write: a small tmpfs, mounted in a mount namespace of
// the child's own so that it vanishes with the child, and a target whose path is near the
// system's limit.
TEST(FailedWrites, AFullDeviceKeepsTheOldFile) {
  const ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  for (const bool linked : {false, true}) {
    for (const BlockShape& shape : {BlockShape{24, 160, 120, 29}, kThreeSmoothSegments}) {
      SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height
                                      << (linked ? ", two names: in place" : ""));
      FillTheDeviceDuringAWrite(MakeBlockBytes(shape), linked);
    }
  }
}

struct Removal {
  std::string folder;
  bool had_temporary_file = false;  // the write had created its file when the folder went
};

// Whether the process holds a file in `folder` other than `except`: the write's temporary
// file, named or unnamed (whose link reads "<folder>/#<inode> (deleted)").
bool HoldsAFileIn(const std::string& folder, const std::string& except) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    const std::string text = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (text.rfind(folder + "/", 0) == 0 && text != except) return true;
  }
  return false;
}

// Removes the folder and everything in it, as another program might while we write.
void RemoveFolder(Removal* removal) {
  removal->had_temporary_file = HoldsAFileIn(removal->folder, removal->folder + "/target.png");
  std::error_code ignored;
  std::filesystem::remove_all(removal->folder, ignored);
}

void RemoveTheFolderAtEveryAllocation(const std::vector<uint8_t>& pixels, bool in_memory) {
  TempDir parent(in_memory);
  HGLOBAL block = BlockFrom(pixels);
  Removal removal;
  WORD result = 0;
  WORD code = 0;
  const uint64_t runs = VisitAllocationPoints(
      [&] {
        removal = Removal{parent.Path("folder")};
        std::filesystem::create_directory(removal.folder);
        const std::string target = removal.folder + "/target.png";
        WriteFile(target, {'o', 'l', 'd'});
        result = PNGWriteGraphicFile(target.c_str(), block);
        code = PNGGetLastError();
      },
      [&] { RemoveFolder(&removal); },
      [&](const SweepRun& run) {
        ASSERT_EQ(LockCount(block), 0u);
        if (!run.reached) {
          EXPECT_EQ(result, 1) << "the write that nothing disturbed, code " << code;
          return;
        }
        ASSERT_EQ(result, 0) << "allocation " << run.k
                             << ": the folder went, yet the write succeeded";
        ASSERT_EQ(code, removal.had_temporary_file ? KVTPNG32_WRITE_ERROR : KVTPNG32_CREATE_ERROR)
            << "allocation " << run.k;
        ASSERT_FALSE(FileExists(removal.folder))
            << "allocation " << run.k << ": the folder came back";
        ASSERT_EQ(ListFolder(parent.path), std::vector<std::string>{}) << "allocation " << run.k;
      });
  EXPECT_GT(runs, 10u);
  std::cout << "[ removal  ] the folder removed at " << runs << " points of the write\n";
  GlobalFree(block);
}

// The folder is removed at each allocation of the write in turn, also of one whose image
// data takes three segments and threads.  Before the temporary file exists the write
// cannot create it (CreateError); after, the rename cannot land (WriteError).  Either way
// nothing is held and nothing appears anywhere.  On a disk and in memory (a tmpfs, which
// makes an unnamed file even in a removed folder, where the save refuses it as a disk's
// file system does).
TEST(FailedWrites, TheTargetFolderRemovedDuringTheWrite) {
  const ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  // The unnamed temporary file, and the named one of file systems that cannot make those.
  for (const bool in_memory : {false, true}) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(in_memory ? "in memory, " : "on disk, ") +
                   (unnamed ? "unnamed temporary file" : "named temporary file"));
      kvt::AllowUnnamedTemporaryFiles(unnamed);
      for (const BlockShape& shape : {BlockShape{24, 96, 96, 3}, kThreeSmoothSegments}) {
        RemoveTheFolderAtEveryAllocation(MakeBlockBytes(shape), in_memory);
      }
    }
  }
  kvt::AllowUnnamedTemporaryFiles(true);
}

struct DescriptorWatch {
  std::map<int, bool> before;  // what the process held before the call
  bool held_one = false;       // at that point the call held a descriptor of its own
  std::set<int> inherited;     // descriptors of the call's that a child process would get
};

// What a host that forks at this moment would hand its child.
void LookAtDescriptors(DescriptorWatch* watch) {
  for (const auto& [fd, closed_on_exec] : OpenDescriptors()) {
    if (watch->before.count(fd)) continue;
    watch->held_one = true;
    if (!closed_on_exec) watch->inherited.insert(fd);
  }
}

// At every allocation of a query, a read and a write (each in turn, until the operation no
// longer reaches it), every descriptor the operation holds is closed on exec, so a host
// that forks and runs another program meanwhile leaks none of them into it.
TEST(Descriptors, EveryDescriptorAnOperationHoldsIsClosedOnExec) {
  TempDir dir;
  PngImage image;
  image.width = 40;
  image.height = 30;
  image.color_type = kRgb;
  for (unsigned i = 0; i < 40 * 30 * 3; ++i) image.samples.push_back(i * 7 % 256);
  const std::string png = dir.File("in.png", EncodePng(image));
  HGLOBAL block = BlockFrom(MakeBlockBytes({24, 40, 30, 9}));
  const std::string out = dir.File("out.png", {'o', 'l', 'd'});
  const struct {
    const char* name;
    std::function<void()> call;
  } operations[] = {{"query", [&] { GlobalFree(PNGGetFileInformation(png.c_str())); }},
                    {"read", [&] { GlobalFree(PNGReadGraphicFile(png.c_str())); }},
                    {"write", [&] { PNGWriteGraphicFile(out.c_str(), block); }}};
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    bool held_one = false;
    DescriptorWatch watch;
    VisitAllocationPoints(
        [&] {
          watch = DescriptorWatch{};
          watch.before = OpenDescriptors();
          operation.call();
        },
        [&] { LookAtDescriptors(&watch); },
        [&](const SweepRun& run) {
          if (!run.reached) return;
          held_one = held_one || watch.held_one;
          ASSERT_EQ(watch.inherited, std::set<int>{}) << "allocation " << run.k;
        });
    EXPECT_TRUE(held_one) << "the operation was never seen holding a descriptor";
  }
  GlobalFree(block);
}

}  // namespace
}  // namespace kvt::test
