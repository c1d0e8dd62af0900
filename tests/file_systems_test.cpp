// The save written in place on the file systems that behave differently from ext4: btrfs
// and XFS, which share extents (copy-on-write; a write-back by cloning needs no room),
// and FUSE (bindfs), which makes no unnamed files.  Each is mounted from an image on a
// loop device, or through bindfs, in a mount namespace of a child of its own, so that
// nothing outlives the test.  Making and mounting them takes root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blocks.h"
#include "kvtpng32.h"
#include "process.h"
#include "save_file.h"
#include "seams.h"
#include "test_files.h"

namespace {

using kvt::test::ListFolder;
using kvt::test::MakeFilledBlock;
using kvt::test::ReadFile;
using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// Runs a command quietly; true when it succeeded.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct Kind {
  const char* name;
  const char* make;  // makes the file system on an image ("IMAGE" stands for it); null: FUSE
  const char* tool;  // the program it needs
};

constexpr Kind kKinds[] = {
    {"btrfs", "mkfs.btrfs -q -f IMAGE", "/usr/sbin/mkfs.btrfs"},
    {"XFS", "mkfs.xfs -q -f -m reflink=1 IMAGE", "/usr/sbin/mkfs.xfs"},
    {"FUSE (bindfs)", nullptr, "/usr/bin/bindfs"},
};

// Why a file system of `kind` cannot be had here, or "".
std::string Unavailable(const Kind& kind) {
  if (geteuid() != 0) return "only root mounts loop images and FUSE file systems";
  if (access(kind.tool, X_OK) != 0) return std::string(kind.tool) + " is missing";
  if (!kind.make && access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (kind.make && access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices";
  return "";
}

// In the child: a private mount namespace with the file system of `kind` at `mounted`,
// made in `work`.  Returns why not, or "".
std::string MountKind(const Kind& kind, const std::string& work, const std::string& mounted,
                      uint64_t megabytes) {
  const std::string why = kvt::test::EnterPrivateMountNamespace(work);
  if (!why.empty()) return why;
  if (mkdir(mounted.c_str(), 0755) != 0) return "mkdir";
  if (!kind.make) {
    const std::string source = work + "/source";
    if (mkdir(source.c_str(), 0755) != 0) return "mkdir";
    return Run("bindfs --no-allow-other " + source + " " + mounted) ? "" : "bindfs failed";
  }
  const std::string image = work + "/image";
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(megabytes << 20)) != 0) return "no image";
  close(fd);
  std::string make = kind.make;
  make.replace(make.find("IMAGE"), 5, image);
  if (!Run(make)) return std::string("making the file system failed: ") + make;
  if (!Run("mount -o loop " + image + " " + mounted)) return "mounting the loop image failed";
  return "";
}

void Unmount(const std::string& mounted) {
  umount2(mounted.c_str(), MNT_DETACH);
}

// The file the module writes for `block`.
Bytes PngOf(HGLOBAL block) {
  kvt::test::TempDir scratch;
  const std::string path = scratch.Path("made.png");
  EXPECT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
  return ReadFile(path);
}

#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                        \
    }                                                                                    \
  } while (0)

// Saves in place and replaces; a failed overwrite puts the old contents back, and a
// failed write-back too keeps the named copy; kills at random moments lose no old byte.
// The second name is read in `beneath` (FUSE gives each name a cache of its own, so the
// file under bindfs is read there).
int SaveOnFileSystem(const std::string& folder, const std::string& beneath) {
  int failures = 0;
  HGLOBAL a = MakeFilledBlock(24, 400, 300, 21);
  HGLOBAL b = MakeFilledBlock(24, 500, 400, 22);
  const Bytes png_a = PngOf(a);
  const Bytes png_b = PngOf(b);
  const std::string target = folder + "/old.png";
  const std::string kept = folder + "/.old.png.kvtpng32-old";
  const Bytes old(50000, 'o');
  kvt::test::WriteFile(target, old);
  CHECK(link(target.c_str(), (folder + "/second.png").c_str()) == 0);
  const Names clean = {"old.png", "second.png"};

  CHECK(PNGWriteGraphicFile(target.c_str(), a) == 1 && ReadFile(target) == png_a);
  CHECK(ReadFile(beneath + "/second.png") == png_a);
  CHECK(ListFolder(folder) == clean);
  kvt::test::WriteFile(folder + "/alone.png", old);
  CHECK(PNGWriteGraphicFile((folder + "/alone.png").c_str(), b) == 1);
  CHECK(ReadFile(folder + "/alone.png") == png_b);
  unlink((folder + "/alone.png").c_str());

  kvt::FailInPlaceWrites(4096, false);
  CHECK(PNGWriteGraphicFile(target.c_str(), b) == 0);
  CHECK(PNGGetLastError() == KVTPNG32_WRITE_ERROR);
  CHECK(ReadFile(target) == png_a && ListFolder(folder) == clean);
  kvt::FailInPlaceWrites(4096, true);
  CHECK(PNGWriteGraphicFile(target.c_str(), b) == 0);
  kvt::FailInPlaceWrites(0, false);
  CHECK(ReadFile(kept) == png_a);
  char* named = kvt::KeptCopyOf(target.c_str());
  CHECK(named && std::string(named).find(".old.png.kvtpng32-old") != std::string::npos);
  std::free(named);
  kvt::test::WriteFile(folder + "/put-back", png_a);
  const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  CHECK(fd >= 0 && write(fd, png_a.data(), png_a.size()) == static_cast<ssize_t>(png_a.size()));
  close(fd);
  unlink((folder + "/put-back").c_str());

  std::mt19937 random(7);
  for (int kill_number = 0; kill_number < 20; ++kill_number) {
    const pid_t child = fork();
    if (child == 0) {
      for (int i = 0;; ++i) PNGWriteGraphicFile(target.c_str(), i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const Bytes now = ReadFile(target);
    const bool whole = now == png_a || now == png_b;
    const bool copy = kvt::test::FileExists(kept);
    CHECK(whole || (copy && (ReadFile(kept) == png_a || ReadFile(kept) == png_b)));
    if (copy) {
      const Bytes back = ReadFile(kept);
      const int out = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      CHECK(write(out, back.data(), back.size()) == static_cast<ssize_t>(back.size()));
      close(out);
    }
  }
  CHECK(PNGWriteGraphicFile(target.c_str(), a) == 1 && ReadFile(beneath + "/second.png") == png_a);
  CHECK(ListFolder(folder) == clean);
  if (ListFolder(folder) != clean) {
    for (const std::string& name : ListFolder(folder))
      std::fprintf(stderr, "left: %s\n", name.c_str());
  }
  GlobalFree(a);
  GlobalFree(b);
  return failures;
}

TEST(SaveFileSystems, SavesInPlaceKeepEveryOldByte) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string why = Unavailable(kind);
    if (!why.empty()) GTEST_SKIP() << kind.name << ": " << why;
    kvt::test::TempDir work;
    const std::string mounted = work.Path("mounted");
    std::string setup_failure;
    const int status = kvt::test::RunInChild(
        [&] {
          return MountKind(kind, work.path, mounted, kind.make && kind.name[0] == 'X' ? 320 : 256);
        },
        [&] {
          const int failures = SaveOnFileSystem(mounted, kind.make ? mounted : work.Path("source"));
          Unmount(mounted);
          return failures;
        },
        &setup_failure);
    EXPECT_EQ(status, 0) << setup_failure;
  }
}

// On a nearly full btrfs the new contents find no room: the save fails before the file is
// touched (not even written and put back: its time of change stays).  With just room for them, a
// failed overwrite is put back by cloning the copy's extents, which needs no room of its own.
TEST(SaveFileSystems, ANearlyFullBtrfsKeepsTheOldFile) {
  const Kind& kind = kKinds[0];
  const std::string why = Unavailable(kind);
  if (!why.empty()) GTEST_SKIP() << why;
  kvt::test::TempDir work;
  const std::string mounted = work.Path("mounted");
  std::string setup_failure;
  const int status = kvt::test::RunInChild(
      [&] { return MountKind(kind, work.path, mounted, 256); },
      [&] {
        int failures = 0;
        HGLOBAL block = MakeFilledBlock(24, 1500, 1000, 23);  // some 4.5 MB of noise
        const std::string target = mounted + "/old.png";
        const Bytes old(3 << 20, 'o');
        kvt::test::WriteFile(target, old);
        CHECK(link(target.c_str(), (mounted + "/second.png").c_str()) == 0);
        sync();
        // Fill the file system, then give back a little.
        const std::string filler = mounted + "/filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::vector<uint8_t> chunk(1 << 20, 0x5A);
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        fsync(fd);
        struct stat info {};
        fstat(fd, &info);
        CHECK(ftruncate(fd, info.st_size - (1 << 20)) == 0);
        fsync(fd);
        close(fd);
        sync();
        struct stat before {
        }, after{};
        stat(target.c_str(), &before);
        const WORD result = PNGWriteGraphicFile(target.c_str(), block);
        CHECK(result == 0 && PNGGetLastError() == KVTPNG32_WRITE_ERROR);
        CHECK(ReadFile(target) == old);
        stat(target.c_str(), &after);
        CHECK(after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);  // never written to
        CHECK(!kvt::test::FileExists(mounted + "/.old.png.kvtpng32-old"));
        // Room for the new contents and no more: the overwrite fails part-way.
        unlink(filler.c_str());
        sync();
        const int again = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        while (write(again, chunk.data(), chunk.size()) > 0) {
        }
        fstat(again, &info);
        CHECK(ftruncate(again, info.st_size - (8 << 20)) == 0);
        fsync(again);
        close(again);
        sync();
        kvt::FailInPlaceWrites(1 << 20, false);
        CHECK(PNGWriteGraphicFile(target.c_str(), block) == 0);
        kvt::FailInPlaceWrites(0, false);
        CHECK(ReadFile(target) == old);
        CHECK(ReadFile(mounted + "/second.png") == old);
        CHECK(!kvt::test::FileExists(mounted + "/.old.png.kvtpng32-old"));
        GlobalFree(block);
        Unmount(mounted);
        return failures;
      },
      &setup_failure);
  EXPECT_EQ(status, 0) << setup_failure;
}

}  // namespace
