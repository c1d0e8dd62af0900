// The save against a hostile user and a host that dies: links and files that another user
// put in a sticky folder, kills and limits while a file is written in place, two saves
// of one file at once, set-ID bits, and the temporary files of processes that are gone.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

constexpr uid_t kOther = 5003;  // a user who prepares files for the saver
constexpr uid_t kSaver = 5002;

bool BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {}) {
  return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The file the module writes for `block`, from a scratch folder of its own.
Bytes PngOf(HGLOBAL block) {
  kvt::test::TempDir scratch;
  const std::string path = scratch.Path("made.png");
  EXPECT_EQ(PNGWriteGraphicFile(path.c_str(), block), 1);
  return ReadFile(path);
}

// The name under which a save in place keeps the old contents beside the target.
std::string KeptBeside(const std::string& folder, const std::string& name) {
  return folder + "/." + name + ".kvtpng32-old";
}

class SaveSafety : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0); }
  kvt::test::TempDir dir;
};

// In a sticky folder open to all, a link is followed only when it is the saver's or the
// folder owner's, as the kernel's protected_symlinks has it whatever it is set to, and
// from the link the walk opened: a link another user put there, or swaps in while the
// saves run, never makes root create a file where that user could not.
TEST_F(SaveSafety, LinksInAStickyFolderAreFollowedOnlyAsTheKernelAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make another user's links";
  const std::string sticky = dir.Path("tmp");
  const std::string private_folder = dir.Path("rootonly");
  ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(private_folder.c_str(), 0700), 0);
  const std::string victim = private_folder + "/victim.png";
  HGLOBAL block = MakeFilledBlock(8, 20, 10, 3);
  const struct {
    const char* name;
    uid_t link_owner;
    uid_t folder_owner;
    bool followed;
  } cases[] = {{"another user's link", kOther, 0, false},
               {"the saver's own link", 0, 0, true},
               {"a link of the folder's owner", kOther, kOther, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(victim.c_str());
    const std::string link = sticky + "/out.png";
    ASSERT_EQ(chown(sticky.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    EXPECT_EQ(PNGWriteGraphicFile(link.c_str(), block), c.followed ? 1 : 0);
    EXPECT_EQ(PNGGetLastError(), c.followed ? KVTPNG32_NO_ERROR : KVTPNG32_CREATE_ERROR);
    EXPECT_EQ(kvt::test::FileExists(victim), c.followed);
    EXPECT_EQ(ListFolder(sticky), Names{"out.png"});
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
  ASSERT_EQ(chown(sticky.c_str(), 0, 0), 0);
  unlink(victim.c_str());

  // The other user swaps the name between nothing and a dangling link to the victim while
  // root saves to it: root creates its own file or refuses, never the victim.
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (!BecomeUser(kOther, kOther)) _exit(90);
    const std::string spare = sticky + "/spare";
    for (;;) {
      symlink(victim.c_str(), spare.c_str());
      rename(spare.c_str(), (sticky + "/out.png").c_str());
      unlink((sticky + "/out.png").c_str());
    }
  }
  int saved = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int tries = 0;
  for (; std::chrono::steady_clock::now() < until && !kvt::test::FileExists(victim); ++tries) {
    if (PNGWriteGraphicFile((sticky + "/out.png").c_str(), block) == 1) ++saved;
    struct stat info {};
    // Root's own file stops the swaps (a sticky folder): it goes again.
    if (lstat((sticky + "/out.png").c_str(), &info) == 0 && info.st_uid == 0) {
      unlink((sticky + "/out.png").c_str());
    }
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_FALSE(kvt::test::FileExists(victim)) << "after " << tries << " saves";
  EXPECT_GT(tries, 100);
  std::printf("[ race     ] %d saves against a swapping user, %d of them saved\n", tries, saved);
  GlobalFree(block);
}

// A regular file or a FIFO that another user made in a sticky folder open to all is not
// written into, as the kernel's protected_regular and protected_fifos would refuse a
// plain open that creates it, whatever they are set to; one of the folder's owner is.
TEST_F(SaveSafety, FilesOthersMadeInAStickyFolderAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make files of two users";
  const std::string sticky = dir.Path("tmp");
  ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  HGLOBAL block = MakeFilledBlock(8, 20, 10, 4);
  const Bytes old = {'o', 'l', 'd'};
  const struct {
    const char* name;
    uid_t saver;  // 0: root
    uid_t file_owner;
    uid_t folder_owner;
    bool fifo;
    bool saved;
  } cases[] = {
      {"root over another user's 0600 file", 0, kOther, 0, false, false},
      {"a user into another user's 0666 file", kSaver, kOther, 0, false, false},
      {"root into another user's FIFO", 0, kOther, 0, true, false},
      {"a user over a 0666 file of the folder's owner", kSaver, kOther, kOther, false, true},
      {"root over its own file", 0, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = sticky + "/out.png";
    ASSERT_EQ(chown(sticky.c_str(), c.folder_owner, 0), 0);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
    } else {
      kvt::test::WriteFile(target, old);
    }
    ASSERT_EQ(chown(target.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(chmod(target.c_str(), c.saver == 0 && !c.fifo ? 0600 : 0666), 0);
    const int status = kvt::test::RunInChild([&] {
      if (c.saver != 0 && !BecomeUser(c.saver, c.saver)) return 90;
      return PNGWriteGraphicFile(target.c_str(), block) == 1 ? 0 : 10 + PNGGetLastError();
    });
    EXPECT_EQ(status, c.saved ? 0 : 10 + KVTPNG32_CREATE_ERROR);
    EXPECT_EQ(StatOf(target).st_uid, c.file_owner);
    if (!c.fifo) {
      EXPECT_EQ(ReadFile(target) == old, !c.saved);
    }
    EXPECT_EQ(ListFolder(sticky), Names{"out.png"});
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
  GlobalFree(block);
}

// The images a killed save in place alternates between, and what it must leave.
struct Alternating {
  Bytes a;
  Bytes b;
};

// After a kill at any moment of a save in place, the target holds one of the two images
// whole, or the copy beside it holds one of them whole and the target is still being
// written.  Returns what went wrong, or "".
std::string CheckAfterKill(const std::string& target, const std::string& kept,
                           const Alternating& images) {
  const Bytes now = ReadFile(target);
  const bool whole = now == images.a || now == images.b;
  if (!kvt::test::FileExists(kept)) return whole ? "" : "a damaged target and no copy";
  const Bytes copy = ReadFile(kept);
  if (copy != images.a && copy != images.b) return "a copy that is not an old image";
  return "";
}

// A host killed at random moments of saves written in place (a file with a second name),
// alternating two images: the old image is never lost.  With unnamed temporary files and
// with named ones (the file systems that make no unnamed files), where the next save
// removes what the killed process left.
TEST_F(SaveSafety, AKilledSaveInPlaceLosesNoOldByte) {
  HGLOBAL a = MakeFilledBlock(24, 500, 400, 5);
  HGLOBAL b = MakeFilledBlock(24, 700, 500, 6);
  const Alternating images{PngOf(a), PngOf(b)};
  const std::string target = dir.Path("old.png");
  const std::string second = dir.Path("second.png");
  const std::string kept = KeptBeside(dir.path, "old.png");
  std::mt19937 random(20240);
  int damaged_in_window = 0;
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary files" : "named temporary files");
    kvt::test::WriteFile(target, images.a);
    unlink(second.c_str());
    ASSERT_EQ(link(target.c_str(), second.c_str()), 0);
    for (int kill_number = 0; kill_number < 50; ++kill_number) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        kvt::AllowUnnamedTemporaryFiles(unnamed);
        for (int i = 0;; ++i) PNGWriteGraphicFile(target.c_str(), i % 2 ? a : b);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      const std::string wrong = CheckAfterKill(target, kept, images);
      ASSERT_EQ(wrong, "") << "kill " << kill_number;
      if (kvt::test::FileExists(kept)) {
        // The copy is what a user puts back: then the next save takes it away.
        if (ReadFile(target) != images.a && ReadFile(target) != images.b) ++damaged_in_window;
        const Bytes old = ReadFile(kept);
        const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        close(fd);
      }
      ASSERT_EQ(StatOf(target).st_nlink, 2u) << "still the same file under both names";
    }
    kvt::AllowUnnamedTemporaryFiles(unnamed);
    ASSERT_EQ(PNGWriteGraphicFile(target.c_str(), a), 1);
    kvt::AllowUnnamedTemporaryFiles(true);
    EXPECT_EQ(ReadFile(second), images.a);
    EXPECT_EQ(ListFolder(dir.path), (Names{"old.png", "second.png"}))
        << "a save removes the leftovers of the processes killed";
  }
  std::printf("[ kills    ] 100 kills, %d of them while the target was overwritten\n",
              damaged_in_window);
  GlobalFree(a);
  GlobalFree(b);
}

// An overwrite that fails part-way puts every old byte back and leaves no copy; when the
// putting back fails too, the copy stays beside the file, KeptCopyOf names it, and the
// next save is refused until the file holds it again, when the copy goes.
TEST_F(SaveSafety, AFailedOverwriteIsPutBackOrItsCopyKept) {
  HGLOBAL block = MakeFilledBlock(24, 300, 200, 7);
  const Bytes old(20000, 'o');
  const std::string target = dir.Path("old.png");
  const std::string kept = KeptBeside(dir.path, "old.png");
  kvt::test::WriteFile(target, old);
  ASSERT_EQ(link(target.c_str(), dir.Path("second.png").c_str()), 0);
  for (const uint64_t after : {uint64_t{1}, uint64_t{4096}, uint64_t{30000}}) {
    SCOPED_TRACE(after);
    kvt::FailInPlaceWrites(after, false);
    EXPECT_EQ(PNGWriteGraphicFile(target.c_str(), block), 0);
    EXPECT_EQ(PNGGetLastError(), KVTPNG32_WRITE_ERROR);
    kvt::FailInPlaceWrites(0, false);
    EXPECT_EQ(ReadFile(target), old);
    EXPECT_EQ(ListFolder(dir.path), (Names{"old.png", "second.png"}));
    char* none = kvt::KeptCopyOf(target.c_str());
    EXPECT_EQ(none, nullptr);
    std::free(none);
  }
  kvt::FailInPlaceWrites(4096, true);
  EXPECT_EQ(PNGWriteGraphicFile(target.c_str(), block), 0);
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_WRITE_ERROR);
  kvt::FailInPlaceWrites(0, false);
  EXPECT_NE(ReadFile(target), old) << "the overwrite stopped part-way";
  EXPECT_EQ(ReadFile(kept), old);
  EXPECT_EQ(StatOf(kept).st_mode & 07777, 0600u) << "readable by the saver alone";
  char* named = kvt::KeptCopyOf(target.c_str());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(std::string(named), kept);
  std::free(named);
  EXPECT_EQ(PNGWriteGraphicFile(target.c_str(), block), 0) << "the copy differs from the file";
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_CREATE_ERROR);
  EXPECT_EQ(ReadFile(kept), old);
  const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // the user puts it back
  ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  close(fd);
  EXPECT_EQ(PNGWriteGraphicFile(target.c_str(), block), 1);
  EXPECT_EQ(ReadFile(target), PngOf(block));
  EXPECT_EQ(ListFolder(dir.path), (Names{"old.png", "second.png"}));
  GlobalFree(block);
}

// A host that leaves SIGXFSZ at its default, under a file-size limit: the limit stops the
// new contents or the copy of the old ones before the target is touched, and the target
// holds every old byte, whether the host died of the signal or got WriteError.
TEST_F(SaveSafety, AFileSizeLimitNeverStopsAnOverwriteHalfway) {
  HGLOBAL block = MakeFilledBlock(24, 300, 200, 8);
  const uint64_t new_size = PngOf(block).size();
  const struct {
    const char* name;
    size_t old_size;
    rlim_t limit;
  } cases[] = {{"the new contents exceed the limit", 1000, new_size / 2},
               {"the old contents exceed it", new_size * 2, new_size + 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old(c.old_size, 'o');
    const std::string target = dir.Path("old.png");
    kvt::test::WriteFile(target, old);
    unlink(dir.Path("second.png").c_str());
    ASSERT_EQ(link(target.c_str(), dir.Path("second.png").c_str()), 0);
    const int status = kvt::test::RunInChild([&] {
      signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{c.limit, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
      const WORD result = PNGWriteGraphicFile(target.c_str(), block);
      return result == 0 && PNGGetLastError() == KVTPNG32_WRITE_ERROR ? 0 : 1;
    });
    // The new contents are written before the overwrite, where the signal may end the
    // host; the copy of the old ones, with the signal held off, fails with WriteError.
    EXPECT_TRUE(status == 0 || (c.old_size < new_size && status == 128 + SIGXFSZ)) << status;
    EXPECT_EQ(ReadFile(target), old);
    EXPECT_EQ(ListFolder(dir.path), (Names{"old.png", "second.png"}));
  }
  GlobalFree(block);
}

// Two hosts saving different images to one file by its two names at the same time: each
// overwrite holds the file's lock, so the file ends as one complete image, never a mix.
// A lock that someone else holds on the file makes the save wait for it.
TEST_F(SaveSafety, TwoSavesInPlaceOfOneFileNeverMix) {
  HGLOBAL a = MakeFilledBlock(24, 900, 600, 9);
  HGLOBAL b = MakeFilledBlock(24, 900, 600, 10);
  const Bytes png_a = PngOf(a);
  const Bytes png_b = PngOf(b);
  const std::string one = dir.Path("one.png");
  const std::string two = dir.Path("two.png");
  kvt::test::WriteFile(one, {'o', 'l', 'd'});
  ASSERT_EQ(link(one.c_str(), two.c_str()), 0);
  for (int round = 0; round < 20; ++round) {
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        const bool ok = PNGWriteGraphicFile((i ? two : one).c_str(), i ? b : a) == 1;
        _exit(ok ? 0 : 1);
      }
    }
    for (const pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    const Bytes now = ReadFile(one);
    ASSERT_TRUE(now == png_a || now == png_b) << "round " << round << ": a mix";
  }

  // Held by another open of the file (a shared lock, as the tool's second signal takes).
  const int holder = open(one.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
  const pid_t saver = fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    close(holder);  // the lock belongs to the open file, which the child shares
    _exit(PNGWriteGraphicFile(two.c_str(), a) == 1 ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  EXPECT_EQ(waitpid(saver, &status, WNOHANG), 0) << "the save waits for the lock";
  close(holder);
  ASSERT_EQ(waitpid(saver, &status, 0), saver);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(one), png_a);
  EXPECT_EQ(ListFolder(dir.path), (Names{"one.png", "two.png"}));
  GlobalFree(a);
  GlobalFree(b);
}

// The mode that a plain overwrite of `path` by the calling process leaves (the kernel
// clears set-ID bits on a write by a process without CAP_FSETID).
mode_t ModeAfterOverwrite(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "x", 1) != 1) return 0;
  close(fd);
  return StatOf(path).st_mode & 07777;
}

// A replaced file and one written in place both end with the mode that a plain overwrite
// by the same saver leaves: root keeps set-ID bits, another user loses them.
TEST_F(SaveSafety, SetIdBitsAreLeftAsAnOverwriteLeavesThem) {
  HGLOBAL block = MakeFilledBlock(8, 20, 10, 11);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.path.c_str(), kvt::test::kNobody, kvt::test::kNobody), 0);
  }
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "an ordinary user" : "the test's own user");
    const int status = kvt::test::RunInChild(
        [&] {
          int failures = 0;
          for (const bool in_place : {false, true}) {
            const std::string target = dir.Path(in_place ? "linked.png" : "alone.png");
            const std::string reference = dir.Path("reference.png");
            for (const std::string& path : {target, reference}) {
              unlink(path.c_str());
              kvt::test::WriteFile(path, {'o', 'l', 'd'});
              chmod(path.c_str(), 06755);
            }
            const std::string second = dir.Path("second.png");
            unlink(second.c_str());
            if (in_place && link(target.c_str(), second.c_str()) != 0) return 90;
            const mode_t expected = ModeAfterOverwrite(reference);
            const ino_t inode = StatOf(target).st_ino;
            if (PNGWriteGraphicFile(target.c_str(), block) != 1) ++failures;
            const mode_t mode = StatOf(target).st_mode & 07777;
            if (mode != expected || (StatOf(target).st_ino == inode) != in_place) {
              std::fprintf(stderr, "%s: mode %o, a plain overwrite leaves %o\n",
                           in_place ? "in place" : "replaced", mode, expected);
              ++failures;
            }
            unlink(second.c_str());
            unlink(reference.c_str());
          }
          return failures;
        },
        unprivileged);
    if (unprivileged && status == kvt::test::kNoUnprivilegedUser) {
      GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    EXPECT_EQ(status, 0);
  }
  GlobalFree(block);
}

// Where no unnamed file can be made, a killed save leaves its named temporary file; the
// next save into the folder that makes one removes those of this host's processes that no
// longer exist, and leaves the rest: live processes', other hosts', other names.
TEST_F(SaveSafety, TemporaryFilesOfGoneProcessesAreRemoved) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (char* c = host; *c; ++c) {
    const bool kept = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                      (*c >= '0' && *c <= '9') || *c == '.' || *c == '-';
    if (!kept) *c = '_';
  }
  host[32] = '\0';
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string ours = std::string(".kvtpng32-") + host + "-";
  const std::string dead = ours + std::to_string(gone) + "-abcdefghijkl.tmp";
  const std::string alive = ours + std::to_string(getppid()) + "-abcdefghijkl.tmp";
  const std::string elsewhere =
      ".kvtpng32-another-host-" + std::to_string(gone) + "-abcdefghijkl.tmp";
  const std::string older = ".kvtpng32-abcdefghijkl.tmp";
  for (const std::string& name : {dead, alive, elsewhere, older}) {
    kvt::test::WriteFile(dir.Path(name), {'t'});
  }
  HGLOBAL block = MakeFilledBlock(8, 20, 10, 12);
  kvt::AllowUnnamedTemporaryFiles(true);
  ASSERT_EQ(PNGWriteGraphicFile(dir.Path("first.png").c_str(), block), 1);
  EXPECT_TRUE(kvt::test::FileExists(dir.Path(dead))) << "an unnamed file makes no leftovers";
  kvt::AllowUnnamedTemporaryFiles(false);
  ASSERT_EQ(PNGWriteGraphicFile(dir.Path("new.png").c_str(), block), 1);
  kvt::AllowUnnamedTemporaryFiles(true);
  Names expected = {alive, elsewhere, older, "first.png", "new.png"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListFolder(dir.path), expected);
  GlobalFree(block);
}

}  // namespace
