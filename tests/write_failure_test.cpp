// PNGWriteGraphicFile when things go wrong, and the ways a file is saved: no failure of any
// kind may change a byte of an existing file or leave a file behind.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "kvtpng32.h"
#include "png_chunks.h"
#include "seams.h"
#include "test_files.h"
#include "write_blocks.h"

namespace {

using kvt::test::BlockBytes;
using kvt::test::EditHeader;
using kvt::test::ListFolder;
using kvt::test::LockCount;
using kvt::test::MakeFilledBlock;
using kvt::test::ReadFile;
using Names = std::vector<std::string>;

constexpr uid_t kNobody = 65534;

std::vector<uint8_t> OldContents() {
  std::vector<uint8_t> bytes(3000);
  kvt::test::Noise noise{42};
  for (uint8_t& byte : bytes) byte = noise.Next();
  return bytes;
}

// True when `path` holds a PNG file whose rows are those of `block`.
bool HoldsImageOf(const std::string& path, HGLOBAL block) {
  try {
    const std::vector<kvt::test::PngChunk> chunks = kvt::test::SplitChunks(ReadFile(path));
    const BITMAPINFOHEADER h = kvt::test::HeaderOf(block);
    const size_t row_bytes = (size_t{h.biBitCount} * static_cast<size_t>(h.biWidth) + 7) / 8;
    std::vector<uint8_t> filters;
    return kvt::test::Unfilter(kvt::test::Inflate(kvt::test::JoinIdat(chunks)), row_bytes,
                               h.biBitCount <= 8 ? 1 : 3, static_cast<size_t>(h.biHeight),
                               &filters) == kvt::test::ExpectedRows(block);
  } catch (const std::exception&) {
    return false;
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class WriteFailure : public testing::Test {
 protected:
  void SetUp() override {
    target = dir.Path("old.png");
    kvt::test::WriteFile(target, OldContents());
    live_blocks = kvt::LiveGlobalBlocks();
  }
  void TearDown() override { EXPECT_EQ(kvt::LiveHeapBlocks(), 0) << "libpng's memory is released"; }
  // The old file has every byte it had and the folder holds what it held.
  void ExpectUntouched(const Names& listing = {"old.png"}) {
    EXPECT_EQ(ReadFile(target), OldContents()) << "the old file keeps every byte";
    EXPECT_EQ(ListFolder(dir.path), listing) << "nothing is left behind";
  }
  kvt::test::TempDir dir;
  std::string target;
  uint64_t live_blocks = 0;
};

// A block that the call must refuse, and the code it must give.
struct Refusal {
  const char* name;
  std::function<HGLOBAL()> make;
  uint16_t code;
};

HGLOBAL Edited(uint16_t bits, std::function<void(BITMAPINFOHEADER&)> edit) {
  HGLOBAL block = MakeFilledBlock(bits, 6, 4, bits);
  EditHeader(block, edit);
  return block;
}

// A copy of a good block with the last `missing` bytes cut off.
HGLOBAL Shortened(uint16_t bits, size_t missing) {
  HGLOBAL good = MakeFilledBlock(bits, 6, 4, bits);
  const std::vector<uint8_t> bytes = BlockBytes(good);
  GlobalFree(good);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size() - missing);
  std::memcpy(GlobalLock(block), bytes.data(), bytes.size() - missing);
  GlobalUnlock(block);
  return block;
}

const uint16_t kMemory = KVTPNG32_MEMORY_ERROR;
const uint16_t kUnsupported = KVTPNG32_UNSUPPORTED_FUNCTION;

TEST_F(WriteFailure, RefusedBlocksTouchNoFile) {
  const Refusal cases[] = {
      {"null handle", [] { return HGLOBAL{nullptr}; }, kMemory},
      {"freed handle",
       [] {
         HGLOBAL block = MakeFilledBlock(8, 3, 3, 1);
         GlobalFree(block);
         return block;
       },
       kMemory},
      {"block of 0 bytes", [] { return GlobalAlloc(GMEM_MOVEABLE, 0); }, kMemory},
      {"lock count at its limit",
       [] {
         HGLOBAL block = MakeFilledBlock(8, 3, 3, 1);
         for (int i = 0; i < 255; ++i) GlobalLock(block);
         return block;
       },
       kMemory},
      {"shorter than a header", [] { return GlobalAlloc(GHND, 39); }, kMemory},
      {"biHeight 0", [] { return Edited(8, [](BITMAPINFOHEADER& h) { h.biHeight = 0; }); },
       kMemory},
      {"top-down (negative biHeight)",
       [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biHeight = -4; }); }, kMemory},
      {"biWidth 0", [] { return Edited(4, [](BITMAPINFOHEADER& h) { h.biWidth = 0; }); }, kMemory},
      {"negative biWidth", [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biWidth = -6; }); },
       kMemory},
      {"2 bits", [] { return Edited(4, [](BITMAPINFOHEADER& h) { h.biBitCount = 2; }); },
       kUnsupported},
      {"0 bits", [] { return Edited(8, [](BITMAPINFOHEADER& h) { h.biBitCount = 0; }); },
       kUnsupported},
      {"16 bits", [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biBitCount = 16; }); },
       kUnsupported},
      {"32 bits", [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biBitCount = 32; }); },
       kUnsupported},
      {"run-length compressed",
       [] { return Edited(8, [](BITMAPINFOHEADER& h) { h.biCompression = 1; }); }, kUnsupported},
      {"bit fields", [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biCompression = 3; }); },
       kUnsupported},
      {"indexed with a longer header",
       [] { return Edited(8, [](BITMAPINFOHEADER& h) { h.biSize = 44; }); }, kMemory},
      {"truecolour with a short header",
       [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biSize = 12; }); }, kMemory},
      {"8 bits, 255 colours",
       [] { return Edited(8, [](BITMAPINFOHEADER& h) { h.biClrUsed = 255; }); }, kMemory},
      {"4 bits, no colours", [] { return Edited(4, [](BITMAPINFOHEADER& h) { h.biClrUsed = 0; }); },
       kMemory},
      {"1 bit, 256 colours",
       [] { return Edited(1, [](BITMAPINFOHEADER& h) { h.biClrUsed = 256; }); }, kMemory},
      {"indexed block one byte short", [] { return Shortened(4, 1); }, kMemory},
      {"truecolour block one byte short", [] { return Shortened(24, 1); }, kMemory},
      {"truecolour table past the block",
       [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biClrUsed = 0x40000000; }); }, kMemory},
      {"rows past 4 GiB",
       [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biHeight = 0x7FFFFFFF; }); }, kMemory},
      {"widest row", [] { return Edited(24, [](BITMAPINFOHEADER& h) { h.biWidth = 0x7FFFFFFF; }); },
       kMemory},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    HGLOBAL block = c.make();
    const UINT flags = GlobalFlags(block);
    const uint64_t blocks = kvt::LiveGlobalBlocks();
    EXPECT_EQ(PNGWriteGraphicFile(target.c_str(), block), 0);
    EXPECT_EQ(PNGGetLastError(), c.code);
    EXPECT_EQ(GlobalFlags(block), flags) << "the lock count is as it was";
    EXPECT_EQ(kvt::LiveGlobalBlocks(), blocks);
    ExpectUntouched();
    while (GlobalUnlock(block)) {
    }
    GlobalFree(block);
  }
  // A good block straight after the refusals: the code is NoError again.
  HGLOBAL block = MakeFilledBlock(8, 3, 3, 1);
  EXPECT_EQ(PNGWriteGraphicFile(target.c_str(), block), 1);
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_NO_ERROR);
  EXPECT_TRUE(HoldsImageOf(target, block));
  GlobalFree(block);
}

TEST_F(WriteFailure, NamesThatCannotBeCreatedAreCreateErrors) {
  ASSERT_EQ(mkdir(dir.Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("loop-b", dir.Path("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", dir.Path("loop-b").c_str()), 0);
  const Names listing = {"folder", "loop-a", "loop-b", "old.png"};
  const struct {
    const char* name;
    const char* path;
  } cases[] = {{"missing folder", "missing/new.png"},
               {"missing folder ending in a slash", "missing/"},
               {"a folder", "folder"},
               {"a folder ending in a slash", "folder/"},
               {"below a file", "old.png/new.png"},
               {"links in a loop", "loop-a"},
               {"empty name", nullptr},
               {"no name", nullptr}};
  HGLOBAL block = MakeFilledBlock(24, 4, 4, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    const char* name = nullptr;
    if (c.path) {
      path = dir.Path(c.path);
      name = path.c_str();
    } else if (std::strcmp(c.name, "empty name") == 0) {
      name = "";
    }
    EXPECT_EQ(PNGWriteGraphicFile(name, block), 0);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_CREATE_ERROR);
    EXPECT_EQ(LockCount(block), 0u);
    ExpectUntouched(listing);
    EXPECT_EQ(ListFolder(dir.Path("folder")), Names{});
  }
  GlobalFree(block);
}

// Fails each allocation of a whole write in turn, until the write gets through.  The
// largest block's image data takes three segments and threads: a thread that cannot start
// costs nothing but time, and the file is the same.
TEST_F(WriteFailure, EveryAllocationFailureKeepsTheOldFile) {
  const kvt::test::ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  const struct {
    uint16_t bits, width, height;
  } cases[] = {{8, 40, 30}, {24, 40, 30}, {24, 300, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    HGLOBAL block = MakeFilledBlock(c.bits, c.width, c.height, c.bits);
    ASSERT_EQ(PNGWriteGraphicFile(dir.Path("clean.png").c_str(), block), 1);
    const std::vector<uint8_t> clean = ReadFile(dir.Path("clean.png"));
    ASSERT_EQ(unlink(dir.Path("clean.png").c_str()), 0);
    std::set<uint16_t> codes;
    uint64_t n = 1;
    for (; n < 10000; ++n) {
      kvt::FailNthAllocation(n);
      const WORD written = PNGWriteGraphicFile(target.c_str(), block);
      const bool failed_one = kvt::AllocationsSeen() >= n;
      const kvt::AllocationSite site = kvt::FailedAllocationSite();
      kvt::FailNthAllocation(0);
      EXPECT_EQ(LockCount(block), 0u) << "allocation " << n;
      EXPECT_EQ(kvt::LiveHeapBlocks(), 0) << "allocation " << n;
      EXPECT_EQ(kvt::LiveGlobalBlocks(), live_blocks + 1) << "allocation " << n;
      if (failed_one && site == kvt::AllocationSite::worker_thread) {
        EXPECT_EQ(written, 1) << "allocation " << n;
        EXPECT_EQ(ReadFile(target), clean) << "allocation " << n << ": fewer threads";
        kvt::test::WriteFile(target, OldContents());
        continue;
      }
      if (written) {
        EXPECT_FALSE(failed_one) << "a failed allocation went unnoticed";
        break;
      }
      ASSERT_TRUE(failed_one);
      codes.insert(PNGGetLastError());
      ExpectUntouched();
      if (HasFailure()) break;
    }
    EXPECT_GE(n, 6u) << "the save's records, libpng's and zlib's memory, the row pointers";
    EXPECT_EQ(codes, (std::set<uint16_t>{KVTPNG32_MEMORY_ERROR, KVTPNG32_WRITE_ERROR}));
    EXPECT_EQ(ReadFile(target), clean);
    EXPECT_EQ(ListFolder(dir.path), Names{"old.png"});
    GlobalFree(block);
    kvt::test::WriteFile(target, OldContents());
  }
}

// Runs `body` in a child process and returns its exit status; the body returns the number
// of checks that failed, which it reports on stderr.  With `unprivileged` the child gives up
// root first (root may write where others may not); kNoUnprivilegedUser when it cannot.
constexpr int kNoUnprivilegedUser = 77;
int RunInChild(bool unprivileged, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(kNoUnprivilegedUser);
    }
    const int failures = body();
    _exit(failures > 50 ? 50 : failures);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define CHILD_CHECK(condition)                                                                 \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                              \
    }                                                                                          \
  } while (0)

// A file-size limit makes the write fail part-way: some IDAT chunks are out, then the file
// system refuses more, while the threads of a write of three segments are at work.  The
// name is long (well past 260 characters) so that the cleanup handles such names too.
TEST_F(WriteFailure, AWriteThatFailsPartWayKeepsTheOldFile) {
  const kvt::test::ScopedEnvironment threads("KVTPNG32_THREADS", "3");
  std::string folder = dir.path;
  for (int i = 0; i < 3; ++i) {
    folder += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  const std::string long_target = folder + "/" + std::string(200, 'p') + ".png";
  ASSERT_GT(long_target.size(), 600u);
  kvt::test::WriteFile(long_target, OldContents());
  HGLOBAL block = MakeFilledBlock(24, 300, 700, 17);
  // The full size of the new file, to set limits inside it.
  ASSERT_EQ(PNGWriteGraphicFile(dir.Path("measure.png").c_str(), block), 1);
  const rlim_t size = ReadFile(dir.Path("measure.png")).size();
  ASSERT_EQ(unlink(dir.Path("measure.png").c_str()), 0);
  ASSERT_GT(size, 3 * 8192u);

  for (rlim_t limit : {rlim_t{100}, size / 2, size - 1}) {
    SCOPED_TRACE(testing::Message() << "file-size limit " << limit << " of " << size);
    const int status = RunInChild(false, [&] {
      int failures = 0;
      signal(SIGXFSZ, SIG_IGN);
      const rlimit cap{limit, limit};
      CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &cap) == 0);
      CHILD_CHECK(PNGWriteGraphicFile(long_target.c_str(), block) == 0);
      CHILD_CHECK(PNGGetLastError() == KVTPNG32_WRITE_ERROR);
      CHILD_CHECK(LockCount(block) == 0);
      CHILD_CHECK(kvt::LiveHeapBlocks() == 0);
      return failures;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(long_target), OldContents());
    EXPECT_EQ(ListFolder(folder), Names{std::string(200, 'p') + ".png"});
  }
  EXPECT_EQ(PNGWriteGraphicFile(long_target.c_str(), block), 1) << "a long name saves too";
  EXPECT_TRUE(HoldsImageOf(long_target, block));
  EXPECT_EQ(ListFolder(folder), Names{std::string(200, 'p') + ".png"});
  GlobalFree(block);
}

// Files that we may not write, and folders that we may not write in, as a user who is not
// root.
TEST_F(WriteFailure, PermissionsOfTheTargetAndItsFolder) {
  const bool root = geteuid() == 0;
  const std::string locked_folder = dir.Path("locked");
  ASSERT_EQ(mkdir(locked_folder.c_str(), 0755), 0);
  const std::string in_locked = locked_folder + "/old.png";
  kvt::test::WriteFile(in_locked, OldContents());
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  if (root) {
    // Everything belongs to the unprivileged user but one file, which stays root's.
    for (const std::string& path : {dir.path, target, locked_folder, in_locked}) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    kvt::test::WriteFile(dir.Path("roots.png"), OldContents());
    ASSERT_EQ(chmod(dir.Path("roots.png").c_str(), 0644), 0);
  }
  const ino_t in_locked_inode = InodeOf(in_locked);
  HGLOBAL block = MakeFilledBlock(8, 9, 5, 23);

  const int status = RunInChild(true, [&] {
    int failures = 0;
    // A read-only file: refused, although the folder would allow a rename over it.
    CHILD_CHECK(PNGWriteGraphicFile(target.c_str(), block) == 0);
    CHILD_CHECK(PNGGetLastError() == KVTPNG32_CREATE_ERROR);
    if (root) {
      // Someone else's file without the right to write it: refused the same way.
      CHILD_CHECK(PNGWriteGraphicFile(dir.Path("roots.png").c_str(), block) == 0);
      CHILD_CHECK(PNGGetLastError() == KVTPNG32_CREATE_ERROR);
    }
    // A folder that takes no new file: a writable file in it is written in place.
    CHILD_CHECK(chmod(locked_folder.c_str(), 0555) == 0);
    CHILD_CHECK(PNGWriteGraphicFile(in_locked.c_str(), block) == 1);
    CHILD_CHECK(PNGGetLastError() == KVTPNG32_NO_ERROR);
    // ... but no new file is made there.
    CHILD_CHECK(PNGWriteGraphicFile((locked_folder + "/new.png").c_str(), block) == 0);
    CHILD_CHECK(PNGGetLastError() == KVTPNG32_CREATE_ERROR);
    CHILD_CHECK(LockCount(block) == 0);
    return failures;
  });
  if (status == kNoUnprivilegedUser) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(status, 0);
  Names listing = {"locked", "old.png"};
  if (root) listing.push_back("roots.png");
  ExpectUntouched(listing);
  if (root) {
    EXPECT_EQ(ReadFile(dir.Path("roots.png")), OldContents());
  }
  EXPECT_EQ(ModeOf(target) & 07777, 0444u);
  EXPECT_TRUE(HoldsImageOf(in_locked, block));
  EXPECT_EQ(InodeOf(in_locked), in_locked_inode) << "written in place";
  EXPECT_EQ(ListFolder(locked_folder), Names{"old.png"});
  GlobalFree(block);
}

TEST_F(WriteFailure, AReplacedFileKeepsItsPermissionsAndANewOneFollowsTheUmask) {
  HGLOBAL block = MakeFilledBlock(4, 10, 3, 2);
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  const ino_t old_inode = InodeOf(target);
  ASSERT_EQ(PNGWriteGraphicFile(target.c_str(), block), 1);
  EXPECT_TRUE(HoldsImageOf(target, block));
  EXPECT_EQ(ModeOf(target) & 07777, 0604u);
  EXPECT_NE(InodeOf(target), old_inode) << "replaced by a complete new file";

  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    const mode_t previous = umask(mask);
    const std::string fresh = dir.Path("fresh.png");
    unlink(fresh.c_str());
    EXPECT_EQ(PNGWriteGraphicFile(fresh.c_str(), block), 1);
    umask(previous);
    EXPECT_EQ(ModeOf(fresh) & 07777, 0666u & ~mask);
    EXPECT_TRUE(S_ISREG(ModeOf(fresh)));
  }
  EXPECT_EQ(ListFolder(dir.path), (Names{"fresh.png", "old.png"}));
  GlobalFree(block);
}

TEST_F(WriteFailure, ASymbolicLinkStaysALink) {
  ASSERT_EQ(mkdir(dir.Path("real").c_str(), 0755), 0);
  const std::string real = dir.Path("real/picture.png");
  kvt::test::WriteFile(real, OldContents());
  ASSERT_EQ(symlink("real/picture.png", dir.Path("link.png").c_str()), 0);
  ASSERT_EQ(symlink("link.png", dir.Path("link-to-link.png").c_str()), 0);
  ASSERT_EQ(symlink((dir.path + "/real/new.png").c_str(), dir.Path("dangling.png").c_str()), 0);
  HGLOBAL block = MakeFilledBlock(1, 20, 6, 3);

  for (const char* link : {"link.png", "link-to-link.png"}) {
    SCOPED_TRACE(link);
    kvt::test::WriteFile(real, OldContents());
    ASSERT_EQ(PNGWriteGraphicFile(dir.Path(link).c_str(), block), 1);
    EXPECT_TRUE(S_ISLNK(ModeOf(dir.Path(link))));
    EXPECT_TRUE(HoldsImageOf(real, block)) << "saved through to the file the link names";
  }
  ASSERT_EQ(PNGWriteGraphicFile(dir.Path("dangling.png").c_str(), block), 1);
  EXPECT_TRUE(S_ISLNK(ModeOf(dir.Path("dangling.png"))));
  EXPECT_TRUE(HoldsImageOf(dir.Path("real/new.png"), block));

  // A failure through a link leaves both the link and the file it names as they were.
  kvt::test::WriteFile(real, OldContents());
  HGLOBAL refused = Edited(8, [](BITMAPINFOHEADER& h) { h.biHeight = 0; });
  EXPECT_EQ(PNGWriteGraphicFile(dir.Path("link.png").c_str(), refused), 0);
  EXPECT_EQ(ReadFile(real), OldContents());
  EXPECT_TRUE(S_ISLNK(ModeOf(dir.Path("link.png"))));

  EXPECT_EQ(ListFolder(dir.path),
            (Names{"dangling.png", "link-to-link.png", "link.png", "old.png", "real"}));
  EXPECT_EQ(ListFolder(dir.Path("real")), (Names{"new.png", "picture.png"}));
  GlobalFree(block);
  GlobalFree(refused);
}

// Reads a FIFO to its end, or only `keep` bytes before it hangs up.
std::vector<uint8_t> DrainFifo(const std::string& path, size_t keep) {
  std::vector<uint8_t> got;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return got;
  uint8_t buffer[4096];
  ssize_t n;
  while (got.size() < keep && (n = read(fd, buffer, sizeof buffer)) > 0) {
    got.insert(got.end(), buffer, buffer + n);
  }
  close(fd);
  return got;
}

TEST_F(WriteFailure, AFifoIsWrittenInPlaceAndNeverRemoved) {
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  HGLOBAL block = MakeFilledBlock(24, 100, 100, 8);

  std::vector<uint8_t> received;
  std::thread reader([&] { received = DrainFifo(fifo, SIZE_MAX); });
  EXPECT_EQ(PNGWriteGraphicFile(fifo.c_str(), block), 1);
  reader.join();
  const std::string copy = dir.Path("received.png");
  kvt::test::WriteFile(copy, received);
  EXPECT_TRUE(HoldsImageOf(copy, block));
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));

  // The reader hangs up early: the write fails, and the FIFO stays.  The image is far
  // larger than a pipe's buffer, so the writer cannot finish before the reader is gone.
  GlobalFree(block);
  block = MakeFilledBlock(24, 400, 400, 8);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  std::thread quitter([&] { DrainFifo(fifo, 1); });
  EXPECT_EQ(PNGWriteGraphicFile(fifo.c_str(), block), 0);
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_WRITE_ERROR);
  quitter.join();
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
  EXPECT_EQ(LockCount(block), 0u);
  ExpectUntouched({"old.png", "pipe"});
  GlobalFree(block);
}

TEST_F(WriteFailure, ADeviceIsWrittenInPlaceAndNeverRemoved) {
  // A node of the device that is always full, made in our own folder, so that a wrong
  // removal could only ever remove our own node.
  const std::string device = dir.Path("full");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  const int probe = open(device.c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "cannot open a device node here: " << std::strerror(errno);
  close(probe);
  for (HGLOBAL block : {MakeFilledBlock(8, 30, 30, 4), MakeFilledBlock(24, 300, 700, 4)}) {
    EXPECT_EQ(PNGWriteGraphicFile(device.c_str(), block), 0);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_WRITE_ERROR);
    EXPECT_TRUE(S_ISCHR(ModeOf(device)));
    EXPECT_EQ(LockCount(block), 0u);
    ExpectUntouched({"full", "old.png"});
    GlobalFree(block);
  }
}

// With the user's processes at their limit no thread can start: the calling thread deflates
// every segment itself, and the file is the one the threads would have written.
TEST_F(WriteFailure, AWriteWhoseThreadsCannotStartGoesOnWithout) {
  const kvt::test::ScopedEnvironment threads("KVTPNG32_THREADS", "8");
  HGLOBAL block = MakeFilledBlock(24, 300, 700, 31);
  ASSERT_EQ(PNGWriteGraphicFile(dir.Path("threads.png").c_str(), block), 1);
  const std::vector<uint8_t> expected = ReadFile(dir.Path("threads.png"));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.path.c_str(), kNobody, kNobody), 0);
  }
  const std::string alone = dir.Path("alone.png");
  const int status = RunInChild(true, [&] {
    int failures = 0;
    // Root is not held to RLIMIT_NPROC; the unprivileged user the child now is, is.
    const rlimit one{1, 1};
    CHILD_CHECK(setrlimit(RLIMIT_NPROC, &one) == 0);
    pthread_t probe;
    const int refused = pthread_create(
        &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (refused == 0) pthread_join(probe, nullptr);
    CHILD_CHECK(refused != 0);
    CHILD_CHECK(PNGWriteGraphicFile(alone.c_str(), block) == 1);
    CHILD_CHECK(PNGGetLastError() == KVTPNG32_NO_ERROR);
    CHILD_CHECK(LockCount(block) == 0);
    return failures;
  });
  if (status == kNoUnprivilegedUser) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(alone), expected);
  GlobalFree(block);
}

}  // namespace
