// PNGWriteGraphicFile when things go wrong, and the ways a file is saved: no failure of any
// kind may change a byte of an existing file or leave a file behind.  (Exhausted memory and
// file-size limits are in hardening/.)
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "blocks.h"
#include "kvtpng32.h"
#include "process.h"
#include "same_png.h"
#include "seams.h"
#include "test_files.h"
#include "written_file.h"

namespace {

using kvt::test::BlockContents;
using kvt::test::EditHeader;
using kvt::test::kNobody;
using kvt::test::kNoUnprivilegedUser;
using kvt::test::ListFolder;
using kvt::test::LockCount;
using kvt::test::MakeFilledBlock;
using kvt::test::ReadFile;
using Names = std::vector<std::string>;

std::vector<uint8_t> OldContents() {
  std::vector<uint8_t> bytes(3000);
  kvt::test::Noise noise{42};
  for (uint8_t& byte : bytes) byte = noise.Next();
  return bytes;
}

// True when `path` holds the PNG file the write must make of `block`.
bool HoldsImageOf(const std::string& path, HGLOBAL block) {
  return kvt::test::FileExists(path) &&
         kvt::test::WrittenFileDifference(ReadFile(path), BlockContents(block)).empty();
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
  const std::vector<uint8_t> bytes = BlockContents(good);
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
  // PATH_MAX, 4,096 bytes, counts the terminating null: a name of 4,096 bytes is too long.
  const std::string deep = kvt::test::NestedFolder(dir.Path("deep"), 4096 - 8);
  ASSERT_FALSE(deep.empty());
  const std::string too_long = deep.substr(dir.path.size() + 1) + "/new.png";
  const Names listing = {"deep", "folder", "loop-a", "loop-b", "old.png"};
  const struct {
    const char* name;
    const char* path;
  } cases[] = {{"missing folder", "missing/new.png"},
               {"missing folder ending in a slash", "missing/"},
               {"a folder", "folder"},
               {"a folder ending in a slash", "folder/"},
               {"below a file", "old.png/new.png"},
               {"links in a loop", "loop-a"},
               {"a name one byte longer than the system takes", too_long.c_str()},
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
    EXPECT_EQ(ListFolder(deep), Names{});
  }
  GlobalFree(block);
}

#define CHILD_CHECK(condition)                                                                 \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                              \
    }                                                                                          \
  } while (0)

// Files that we may not write, and folders that we may not write in, as a user who is not
// root.
TEST_F(WriteFailure, PermissionsOfTheTargetAndItsFolder) {
  const bool root = geteuid() == 0;
  const std::string locked_folder = dir.Path("locked");
  ASSERT_EQ(mkdir(locked_folder.c_str(), 0755), 0);
  const std::string in_locked = locked_folder + "/old.png";
  kvt::test::WriteFile(in_locked, OldContents());
  // A folder that we may add to but not list.
  const std::string blind_folder = dir.Path("blind");
  ASSERT_EQ(mkdir(blind_folder.c_str(), 0755), 0);
  const std::string in_blind = blind_folder + "/old.png";
  kvt::test::WriteFile(in_blind, OldContents());
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  if (root) {
    // Everything belongs to the unprivileged user but one file, which stays root's.
    for (const std::string& path :
         {dir.path, target, locked_folder, in_locked, blind_folder, in_blind}) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    kvt::test::WriteFile(dir.Path("roots.png"), OldContents());
    ASSERT_EQ(chmod(dir.Path("roots.png").c_str(), 0644), 0);
  }
  const ino_t in_locked_inode = InodeOf(in_locked);
  HGLOBAL block = MakeFilledBlock(8, 9, 5, 23);

  const int status = kvt::test::RunInChild(
      [&] {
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
        // A folder we may not list still takes a replacement and a new file.
        CHILD_CHECK(chmod(blind_folder.c_str(), 0333) == 0);
        CHILD_CHECK(PNGWriteGraphicFile(in_blind.c_str(), block) == 1);
        CHILD_CHECK(PNGWriteGraphicFile((blind_folder + "/new.png").c_str(), block) == 1);
        CHILD_CHECK(LockCount(block) == 0);
        return failures;
      },
      true);
  // The child's modes would keep a user who is not root from listing and cleaning up.
  ASSERT_EQ(chmod(locked_folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(blind_folder.c_str(), 0755), 0);
  if (status == kNoUnprivilegedUser) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(status, 0);
  Names listing = {"blind", "locked", "old.png"};
  if (root) listing.push_back("roots.png");
  ExpectUntouched(listing);
  if (root) {
    EXPECT_EQ(ReadFile(dir.Path("roots.png")), OldContents());
  }
  EXPECT_EQ(ModeOf(target) & 07777, 0444u);
  EXPECT_TRUE(HoldsImageOf(in_locked, block));
  EXPECT_EQ(InodeOf(in_locked), in_locked_inode) << "written in place";
  EXPECT_EQ(ListFolder(locked_folder), Names{"old.png"});
  EXPECT_TRUE(HoldsImageOf(in_blind, block));
  EXPECT_TRUE(HoldsImageOf(blind_folder + "/new.png", block));
  EXPECT_EQ(ListFolder(blind_folder), (Names{"new.png", "old.png"}));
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

// A link deep in a folder whose path nearly fills PATH_MAX, holding a relative text: the
// system resolves the text from the link's folder, and so does the save, although the
// folder and the text joined exceed PATH_MAX.  A new file is made where the dangling link
// points, then replaced through it; the link stays a link.
TEST_F(WriteFailure, ALinkIsFollowedHoweverLongItsFolderAndTextJoined) {
  const std::string deep = kvt::test::NestedFolder(dir.Path("n"), 4000);
  ASSERT_FALSE(deep.empty());
  const std::string text = "../" + std::string(200, 'r') + ".png";
  const std::string link = deep + "/l";
  ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
  ASSERT_GT(deep.size() + 1 + text.size(), size_t{PATH_MAX}) << "joined, they are too long";
  const std::string real = deep.substr(0, deep.rfind('/')) + "/" + text.substr(3);
  ASSERT_LT(real.size(), size_t{PATH_MAX});
  for (const char* step : {"a dangling link", "a link to a file"}) {
    SCOPED_TRACE(step);
    HGLOBAL block = MakeFilledBlock(24, 20, 10, static_cast<unsigned char>(step[2]));
    EXPECT_EQ(PNGWriteGraphicFile(link.c_str(), block), 1);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_NO_ERROR);
    EXPECT_TRUE(S_ISLNK(ModeOf(link)));
    EXPECT_TRUE(HoldsImageOf(real, block));
    GlobalFree(block);
  }
  ExpectUntouched({"n", "old.png"});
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

// Reads a descriptor to its end, or only `keep` bytes, then closes it.
std::vector<uint8_t> Drain(int fd, size_t keep) {
  std::vector<uint8_t> got;
  uint8_t buffer[4096];
  ssize_t n;
  while (got.size() < keep && (n = read(fd, buffer, sizeof buffer)) > 0) {
    got.insert(got.end(), buffer, buffer + n);
  }
  close(fd);
  return got;
}

// Reads a FIFO to its end, or only `keep` bytes before it hangs up.
std::vector<uint8_t> DrainFifo(const std::string& path, size_t keep) {
  const int fd = open(path.c_str(), O_RDONLY);
  return fd < 0 ? std::vector<uint8_t>{} : Drain(fd, keep);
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
  // removal could only ever remove our own node.  Only root may make device nodes, and
  // they open only on a file system mounted without "nodev" (a tmpfs /tmp often is);
  // elsewhere /dev/full is bound over a file of ours in a mount namespace of the child's
  // own.  That shows the write in place, but not that nothing tries to remove it: a mount
  // point cannot be removed.
  const std::string device = dir.Path("full");
  const auto opens = [&] {
    const int probe = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe >= 0) close(probe);
    return probe >= 0;
  };
  const auto make_device = [&]() -> std::string {
    std::string refused;
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
      refused = std::string("mknod: ") + std::strerror(errno);
    } else if (opens()) {
      return "";
    } else {
      refused = std::string("opening the node made: ") + std::strerror(errno);
      unlink(device.c_str());
    }
    std::string why = kvt::test::EnterPrivateMountNamespace(dir.path);
    if (!why.empty()) return refused + "; " + why;
    kvt::test::WriteFile(device, {});
    if (mount("/dev/full", device.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return refused + "; binding /dev/full: " + std::strerror(errno);
    }
    if (!opens()) return std::string("cannot open the bound device: ") + std::strerror(errno);
    return "";
  };
  std::string why;
  const int status = kvt::test::RunInChild(
      make_device,
      [&] {
        for (HGLOBAL block : {MakeFilledBlock(8, 30, 30, 4), MakeFilledBlock(24, 300, 700, 4)}) {
          EXPECT_EQ(PNGWriteGraphicFile(device.c_str(), block), 0);
          EXPECT_EQ(PNGGetLastError(), KVTPNG32_WRITE_ERROR);
          EXPECT_TRUE(S_ISCHR(ModeOf(device)));
          EXPECT_EQ(LockCount(block), 0u);
          ExpectUntouched({"full", "old.png"});
          GlobalFree(block);
        }
        return HasFailure() ? 1 : 0;
      },
      &why);
  if (status == kvt::test::kNoSetup) GTEST_SKIP() << "cannot make a device node here: " << why;
  EXPECT_EQ(status, 0);
  ExpectUntouched({"full", "old.png"});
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
  const int status = kvt::test::RunInChild(
      [&] {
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
      },
      true);
  if (status == kNoUnprivilegedUser) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(kvt::test::SamePngFile(ReadFile(alone), expected, "eight threads'"));
  GlobalFree(block);
}

// /proc/self/fd/N and /dev/fd/N name a descriptor we hold: the file goes through that
// descriptor, whatever it is, and nothing is created beside anything.
TEST_F(WriteFailure, NamesOfOurOwnDescriptorsAreWrittenThroughThem) {
  HGLOBAL block = MakeFilledBlock(24, 100, 100, 8);  // larger than a pipe's buffer
  const struct {
    const char* name;
    const char* prefix;
    bool socket;
  } streams[] = {{"pipe as /proc/self/fd/N", "/proc/self/fd/", false},
                 {"pipe as /dev/fd/N", "/dev/fd/", false},
                 {"socket as /proc/self/fd/N", "/proc/self/fd/", true},
                 {"socket as /dev/fd/N", "/dev/fd/", true}};
  for (const auto& c : streams) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                       : pipe2(ends, O_CLOEXEC),
              0);
    const int reading = c.socket ? ends[1] : ends[0];
    const int writing = c.socket ? ends[0] : ends[1];
    std::vector<uint8_t> received;
    std::thread reader([&] { received = Drain(reading, SIZE_MAX); });
    EXPECT_EQ(PNGWriteGraphicFile((c.prefix + std::to_string(writing)).c_str(), block), 1);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_NO_ERROR);
    close(writing);  // the reader sees the end once our own end is closed too
    reader.join();
    const std::string copy = dir.Path("received.png");
    kvt::test::WriteFile(copy, received);
    EXPECT_TRUE(HoldsImageOf(copy, block));
    ASSERT_EQ(unlink(copy.c_str()), 0);
  }

  // A removed file that only our descriptor holds: its link text reads
  // "<folder>/held.png (deleted)", and no file of that name may appear.
  const std::string held = dir.Path("held.png");
  const int removed = open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(removed, 0);
  ASSERT_EQ(unlink(held.c_str()), 0);
  EXPECT_EQ(PNGWriteGraphicFile(("/proc/self/fd/" + std::to_string(removed)).c_str(), block), 1);
  const std::string copy = dir.Path("copy.png");
  kvt::test::WriteFile(
      copy, Drain(open(("/proc/self/fd/" + std::to_string(removed)).c_str(), O_RDONLY | O_CLOEXEC),
                  SIZE_MAX));
  close(removed);
  EXPECT_TRUE(HoldsImageOf(copy, block));
  ASSERT_EQ(unlink(copy.c_str()), 0);

  // A regular file is written at the descriptor's position, in place: same file, no
  // replacement.  One open for reading only is refused and keeps its bytes.
  const std::string listed = dir.Path("listed.png");
  const int open_file = open(listed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(open_file, 0);
  const ino_t inode = InodeOf(listed);
  EXPECT_EQ(PNGWriteGraphicFile(("/dev/fd/" + std::to_string(open_file)).c_str(), block), 1);
  close(open_file);
  EXPECT_EQ(InodeOf(listed), inode);
  EXPECT_TRUE(HoldsImageOf(listed, block));
  ASSERT_EQ(unlink(listed.c_str()), 0);
  const int read_only = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(PNGWriteGraphicFile(("/proc/self/fd/" + std::to_string(read_only)).c_str(), block), 0);
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_CREATE_ERROR);
  close(read_only);
  EXPECT_EQ(LockCount(block), 0u);
  ExpectUntouched();
  GlobalFree(block);
}

volatile sig_atomic_t handled_signals = 0;
void CountSignal(int) {
  handled_signals = handled_signals + 1;
}

// Reads a pipe to its end slowly, a page at a time with a pause between, so that the
// writer finds it full again and again.  Signals are blocked here: they are meant for the
// threads that write.
std::vector<uint8_t> DrainSlowly(int fd) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  std::vector<uint8_t> got;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  close(fd);
  return got;
}

// Sends SIGUSR1 to every thread of the process but the caller's until `stop` is set.
void SignalEveryThread(const std::atomic<bool>& stop) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  while (!stop) {
    for (const std::string& task : ListFolder("/proc/self/task")) {
      const pid_t tid = static_cast<pid_t>(std::stol(task));
      if (tid != self) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A save to a pipe delivers every byte however the pipe takes them: one whose open file
// is non-blocking (as some process managers hand out) is waited on while full, and a
// signal handler installed without SA_RESTART does not cut the save short.
TEST_F(WriteFailure, ASaveToAPipeDeliversEveryByte) {
  HGLOBAL block = MakeFilledBlock(24, 400, 300, 3);  // some 360 KB, many pipes full
  const struct {
    const char* name;
    bool non_blocking;
    bool signals;
  } cases[] = {{"non-blocking pipe, slow reader", true, false},
               {"signals without SA_RESTART", false, true},
               {"both", true, true}};
  struct sigaction counting {
  }, old{};
  counting.sa_handler = CountSignal;
  sigemptyset(&counting.sa_mask);
  counting.sa_flags = 0;  // no SA_RESTART: an interrupted write fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &counting, &old), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | (c.non_blocking ? O_NONBLOCK : 0)), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: full after a page
    std::vector<uint8_t> received;
    std::thread reader([&] { received = DrainSlowly(ends[0]); });
    std::atomic<bool> stop{false};
    handled_signals = 0;
    std::thread signaller;
    if (c.signals) signaller = std::thread([&] { SignalEveryThread(stop); });
    EXPECT_EQ(PNGWriteGraphicFile(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), block), 1);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_NO_ERROR);
    stop = true;
    if (signaller.joinable()) signaller.join();
    close(ends[1]);
    reader.join();
    if (c.signals) {
      EXPECT_GT(handled_signals, 0) << "the signals reached the save";
    }
    const std::string copy = dir.Path("received.png");
    kvt::test::WriteFile(copy, received);
    EXPECT_GT(received.size(), 65536u);
    EXPECT_TRUE(HoldsImageOf(copy, block));
    ASSERT_EQ(unlink(copy.c_str()), 0);
  }
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(LockCount(block), 0u);
  ExpectUntouched();
  GlobalFree(block);
}

// Whether process `pid` holds a file in `folder` other than `except`: a save's temporary
// file, named or unnamed (whose link reads "<folder>/#<inode> (deleted)").
bool HoldsAFileIn(pid_t pid, const std::string& folder, const std::string& except) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : ListFolder(fds)) {
    char text[4096];
    const ssize_t length = readlink((fds + "/" + fd).c_str(), text, sizeof text);
    if (length <= 0) continue;
    const std::string link(text, static_cast<size_t>(length));
    if (link.rfind(folder + "/", 0) == 0 && link != except) return true;
  }
  return false;
}

// A host killed while a save is under way leaves the target as it was and no temporary
// file: the save's file has no name until it is complete.
TEST_F(WriteFailure, AKilledSaveLeavesNothing) {
  HGLOBAL block = MakeFilledBlock(24, 1500, 1000, 9);  // long enough to be caught at it
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    const std::string path = existing ? target : dir.Path("new.png");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) PNGWriteGraphicFile(path.c_str(), block);
    }
    bool caught = false;
    for (int look = 0; look < 200000 && !caught; ++look) {
      caught = HoldsAFileIn(child, dir.path, target);
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(caught) << "the child was seen saving";
    EXPECT_EQ(ReadFile(target), OldContents()) << "the old file keeps every byte";
    const Names listing = ListFolder(dir.path);
    // A save that happened to finish first leaves its file, and only that.
    EXPECT_TRUE(listing == Names{"old.png"} ||
                (!existing && listing == Names{"new.png", "old.png"}))
        << testing::PrintToString(listing);
    unlink(dir.Path("new.png").c_str());
  }
  GlobalFree(block);
}

// A folder that stops taking changes during the save (made 0555 by its owner at each
// allocation of the write in turn) leaves the old file and nothing else: the save's file
// is linked into the folder only at the commit, which then fails.  Root ignores the mode,
// so the saves run as an unprivileged user in a child.
TEST_F(WriteFailure, AFolderThatStopsTakingChangesKeepsNoTemporaryFile) {
  const std::string folder = dir.Path("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string in_folder = folder + "/old.png";
  kvt::test::WriteFile(in_folder, OldContents());
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // for the unprivileged user to reach it
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(in_folder.c_str(), kNobody, kNobody), 0);
  }
  HGLOBAL block = MakeFilledBlock(24, 40, 30, 4);
  const int status = kvt::test::RunInChild(
      [&] {
        if (geteuid() == 0) return 3;  // root would write into the 0555 folder regardless
        static std::string frozen;
        frozen = folder;
        int failures = 0;
        for (uint64_t k = 1;; ++k) {
          chmod(folder.c_str(), 0755);
          kvt::test::WriteFile(in_folder, OldContents());
          kvt::CallAtNthAllocation(
              k, [](void*) { chmod(frozen.c_str(), 0555); }, nullptr);
          const WORD result = PNGWriteGraphicFile(in_folder.c_str(), block);
          const bool reached = kvt::AllocationsSeen() >= k;
          kvt::CallAtNthAllocation(0, nullptr, nullptr);
          if (!reached) return failures > 0 ? 0 : 4;
          if (result == 1) continue;  // frozen before the open: written in place
          ++failures;
          if (ReadFile(in_folder) != OldContents() || ListFolder(folder) != Names{"old.png"}) {
            std::fprintf(stderr,
                         "allocation %llu: the folder holds more, or the old file changed\n",
                         static_cast<unsigned long long>(k));
            return 1;
          }
        }
      },
      true);
  chmod(folder.c_str(), 0755);
  GlobalFree(block);
  if (status == kNoUnprivilegedUser || status == 3) {
    GTEST_SKIP() << "cannot switch to an unprivileged user";
  }
  EXPECT_EQ(status, 0) << (status == 4 ? "no save was refused by the frozen folder" : "");
}

// Sets a folder's append-only flag (chattr +a) for one scope.
struct AppendOnly {
  explicit AppendOnly(const std::string& path)
      : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!set) error = errno;
  }
  ~AppendOnly() {
    int flags = 0;
    if (set && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  int fd;
  bool set = false;
  int error = 0;
};

// An append-only folder takes new names but lets none be renamed or removed.  A new file
// is made there unnamed and linked straight to its name; replacing a file is refused before
// anything is made, since the replacement could neither be renamed over it nor removed.
TEST_F(WriteFailure, AnAppendOnlyFolderTakesNewFilesAndRefusesReplacements) {
  const std::string folder = dir.Path("log");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string in_log = folder + "/old.png";
  kvt::test::WriteFile(in_log, OldContents());
  HGLOBAL block = MakeFilledBlock(8, 12, 7, 5);
  {
    AppendOnly flag(folder);
    if (!flag.set) {
      GlobalFree(block);
      // The flag takes CAP_LINUX_IMMUTABLE in the system's own user namespace, which no
      // namespace of a user's own gives, and a file system that keeps it.
      GTEST_SKIP() << "cannot make a folder append-only here (chattr +a needs root and a "
                      "file system that keeps the flag): "
                   << std::strerror(flag.error);
    }
    EXPECT_EQ(PNGWriteGraphicFile(in_log.c_str(), block), 0);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_CREATE_ERROR);
    EXPECT_EQ(ReadFile(in_log), OldContents());
    EXPECT_EQ(ListFolder(folder), Names{"old.png"}) << "nothing is left behind";

    EXPECT_EQ(PNGWriteGraphicFile((folder + "/new.png").c_str(), block), 1);
    EXPECT_TRUE(HoldsImageOf(folder + "/new.png", block));
    EXPECT_EQ(ListFolder(folder), (Names{"new.png", "old.png"})) << "no temporary name";

    // A new file that fails after it was made leaves nothing either: it never had a name.
    // The last allocation of a write comes after the save's open.
    const std::string failing = folder + "/failing.png";
    kvt::FailNthAllocation(0);
    ASSERT_EQ(PNGWriteGraphicFile(failing.c_str(), block), 1);
    const uint64_t allocations = kvt::AllocationsSeen();
    ASSERT_EQ(unlink(failing.c_str()), -1) << "append-only: nothing can be removed";
    const std::string other = folder + "/other.png";
    kvt::FailNthAllocation(allocations);
    EXPECT_EQ(PNGWriteGraphicFile(other.c_str(), block), 0);
    kvt::FailNthAllocation(0);
    EXPECT_EQ(ListFolder(folder), (Names{"failing.png", "new.png", "old.png"}));
  }
  EXPECT_EQ(PNGWriteGraphicFile(in_log.c_str(), block), 1) << "once the flag is gone";
  EXPECT_TRUE(HoldsImageOf(in_log, block));
  GlobalFree(block);
}

}  // namespace
