// The save keeps the file what it was: a replacement takes the old file's owner, group,
// extended attributes and access control lists, and a file whose identity a new file
// cannot take (other names, an owner we cannot give, a name no rename can replace, a
// folder that takes no new file) is written in place over a copy of its old contents, so that a
// failure still puts every old byte back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blocks.h"
#include "kvtpng32.h"
#include "process.h"
#include "seams.h"
#include "test_files.h"
#include "written_file.h"

namespace {

using kvt::test::BlockContents;
using kvt::test::ListFolder;
using kvt::test::MakeFilledBlock;
using kvt::test::ReadFile;
using Names = std::vector<std::string>;

std::vector<uint8_t> OldContents() {
  std::vector<uint8_t> bytes(5000);
  kvt::test::Noise noise{7};
  for (uint8_t& byte : bytes) byte = noise.Next();
  return bytes;
}

bool HoldsImageOf(const std::string& path, HGLOBAL block) {
  return kvt::test::FileExists(path) &&
         kvt::test::WrittenFileDifference(ReadFile(path), BlockContents(block)).empty();
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Ids no account needs to exist for: the kernel takes any number.
constexpr uid_t kOwner = 5003;
constexpr uid_t kSaver = 5002;
constexpr gid_t kShared = 5000;
constexpr gid_t kSaversOwn = 5001;

// In a child: becomes `uid` with primary group `gid` and the supplementary groups given.
// False when the process may not (only root may).
bool BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// The value of extended attribute `name` of `path`; "<none>" when it has none.
std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

// A POSIX access control list in the kernel's form: the owner, `user` and the others may
// read and write; the owning group reads.
std::string AccessList(uint32_t user) {
  std::string text;
  const auto put16 = [&](uint16_t v) { text.append(reinterpret_cast<const char*>(&v), 2); };
  const auto put32 = [&](uint32_t v) { text.append(reinterpret_cast<const char*>(&v), 4); };
  put32(2);  // the format's version
  const struct {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
  } entries[] = {{0x01, 6, 0xFFFFFFFF},
                 {0x02, 6, user},
                 {0x04, 4, 0xFFFFFFFF},
                 {0x10, 6, 0xFFFFFFFF},
                 {0x20, 4, 0xFFFFFFFF}};
  for (const auto& entry : entries) {
    put16(entry.tag);
    put16(entry.permissions);
    put32(entry.id);
  }
  return text;
}

class SavePaths : public testing::Test {
 protected:
  void SetUp() override {
    // Other users reach the folder only when its own folder lets them through.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    target = dir.Path("old.png");
    kvt::test::WriteFile(target, OldContents());
    block = MakeFilledBlock(24, 60, 40, 11);
  }
  void TearDown() override { GlobalFree(block); }
  kvt::test::TempDir dir;
  std::string target;
  HGLOBAL block = nullptr;
};

// Root saving someone else's file gives the replacement that owner and group; a member of
// a file's group who saves a file of their own keeps that group.  A member saving another
// member's file cannot give a new file that owner, so the file is written in place: it is
// the same file, with its owner, group and mode.
TEST_F(SavePaths, OwnerAndGroupAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand files to other users";
  const struct {
    const char* name;
    uid_t saver;  // 0: root
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool replaced;  // a new file took the name, else it was written in place
  } cases[] = {
      {"root saves another user's file", 0, kOwner, kShared, 0644, true},
      {"a member saves their file of the shared group", kSaver, kSaver, kShared, 0640, true},
      {"a member saves another member's file", kSaver, kOwner, kShared, 0660, false}};
  ASSERT_EQ(chown(dir.path.c_str(), 0, kShared), 0);
  ASSERT_EQ(chmod(dir.path.c_str(), 0775), 0);  // the shared folder
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt::test::WriteFile(target, OldContents());
    ASSERT_EQ(chown(target.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    const ino_t inode = StatOf(target).st_ino;
    const int status = kvt::test::RunInChild([&] {
      if (c.saver != 0 && !BecomeUser(c.saver, kSaversOwn, {kShared})) return 90;
      return PNGWriteGraphicFile(target.c_str(), block) == 1 ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    const struct stat now = StatOf(target);
    EXPECT_EQ(now.st_uid, c.owner);
    EXPECT_EQ(now.st_gid, c.group);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_ino != inode, c.replaced);
    EXPECT_TRUE(HoldsImageOf(target, block));
    EXPECT_EQ(ListFolder(dir.path), Names{"old.png"});
  }
}

// A replacement carries the old file's extended attributes over, its access control list
// included, and the mode that goes with that list.
TEST_F(SavePaths, ExtendedAttributesAndAccessListsAreKept) {
  const std::string comment = "taken at dusk";
  if (setxattr(target.c_str(), "user.comment", comment.data(), comment.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  const std::string acl = AccessList(kOwner);
  const bool with_acl =
      setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const mode_t mode = StatOf(target).st_mode & 07777;
  const ino_t inode = StatOf(target).st_ino;
  ASSERT_EQ(PNGWriteGraphicFile(target.c_str(), block), 1);
  EXPECT_NE(StatOf(target).st_ino, inode) << "replaced";
  EXPECT_EQ(Attribute(target, "user.comment"), comment);
  if (with_acl) {
    EXPECT_EQ(Attribute(target, "system.posix_acl_access"), acl);
  }
  EXPECT_EQ(StatOf(target).st_mode & 07777, mode);
  EXPECT_TRUE(HoldsImageOf(target, block));
  EXPECT_EQ(ListFolder(dir.path), Names{"old.png"});
  if (!with_acl) GTEST_SKIP() << "this file system keeps no access control lists";
}

// A file with several names is written in place, so that every name shows the new
// contents; a failed save puts the old contents back under all of them.
TEST_F(SavePaths, AFileWithSeveralNamesIsWrittenInPlace) {
  const std::string other = dir.Path("other name.png");
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  const ino_t inode = StatOf(target).st_ino;
  kvt::FailNthAllocation(4);
  EXPECT_EQ(PNGWriteGraphicFile(target.c_str(), block), 0);
  kvt::FailNthAllocation(0);
  EXPECT_EQ(ReadFile(target), OldContents());
  ASSERT_EQ(PNGWriteGraphicFile(target.c_str(), block), 1);
  EXPECT_EQ(StatOf(target).st_ino, inode);
  EXPECT_EQ(StatOf(target).st_nlink, 2u);
  EXPECT_TRUE(HoldsImageOf(target, block));
  EXPECT_TRUE(HoldsImageOf(other, block)) << "the other name shows the new contents too";
  EXPECT_EQ(ListFolder(dir.path), (Names{"old.png", "other name.png"}));
}

// Another user's writable file in a sticky folder of a group cannot be renamed over: it is
// written in place, before anything is compressed, and keeps its owner.  (In a sticky
// folder open to all, such a file is refused: save_safety_test.cpp.)
TEST_F(SavePaths, AnotherUsersFileInAStickyFolderIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make two users' files here";
  ASSERT_EQ(chown(dir.path.c_str(), 0, kShared), 0);
  ASSERT_EQ(chmod(dir.path.c_str(), 01775), 0);
  ASSERT_EQ(chown(target.c_str(), kOwner, kShared), 0);
  ASSERT_EQ(chmod(target.c_str(), 0664), 0);
  const ino_t inode = StatOf(target).st_ino;
  const int status = kvt::test::RunInChild([&] {
    if (!BecomeUser(kSaver, kSaver, {kShared})) return 90;
    return PNGWriteGraphicFile(target.c_str(), block) == 1 ? 0 : 10 + PNGGetLastError();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(StatOf(target).st_ino, inode);
  EXPECT_EQ(StatOf(target).st_uid, kOwner);
  EXPECT_TRUE(HoldsImageOf(target, block));
  EXPECT_EQ(ListFolder(dir.path), Names{"old.png"});
}

// A file bind-mounted over the name, as container runtimes set up, cannot be renamed
// over (EBUSY): it is written in place, and the file mounted there gets the contents.
TEST_F(SavePaths, ABindMountedFileIsWrittenInPlace) {
  const std::string source = dir.Path("source.png");
  kvt::test::WriteFile(source, OldContents());
  const auto bind = [&]() -> std::string {
    std::string why = kvt::test::EnterPrivateMountNamespace(dir.path);
    if (why.empty() && mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("binding a file: ") + std::strerror(errno);
    }
    return why;
  };
  std::string why;
  const int status = kvt::test::RunInChild(
      bind,
      [&] {
        if (PNGWriteGraphicFile(target.c_str(), block) != 1) return 10 + PNGGetLastError();
        return HoldsImageOf(target, block) ? 0 : 2;
      },
      &why);
  if (status == kvt::test::kNoSetup) GTEST_SKIP() << "cannot bind-mount here: " << why;
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(HoldsImageOf(source, block)) << "the mounted file took the contents";
  EXPECT_EQ(ReadFile(target), OldContents()) << "the file under the mount is untouched";
  EXPECT_EQ(ListFolder(dir.path), (Names{"old.png", "source.png"}));
}

// In a folder that takes no new file, a writable file is written in place; every failure
// of the write, at each allocation in turn, leaves every old byte, and the new contents
// and the copy (in /var/tmp, since the folder takes none) go.  Root ignores the folder's mode, so
// the saves run as an unprivileged user.
TEST_F(SavePaths, InAFolderThatTakesNoNewFileEveryFailureKeepsTheOldFile) {
  const std::string folder = dir.Path("locked");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string in_folder = folder + "/old.png";
  kvt::test::WriteFile(in_folder, OldContents());
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), kvt::test::kNobody, kvt::test::kNobody), 0);
    ASSERT_EQ(chown(in_folder.c_str(), kvt::test::kNobody, kvt::test::kNobody), 0);
  }
  const ino_t inode = StatOf(in_folder).st_ino;
  const int status = kvt::test::RunInChild(
      [&] {
        if (geteuid() == 0) return 3;
        if (chmod(folder.c_str(), 0555) != 0) return 4;
        int failed = 0;
        for (uint64_t k = 1;; ++k) {
          kvt::FailNthAllocation(k);
          const WORD result = PNGWriteGraphicFile(in_folder.c_str(), block);
          const bool reached = kvt::AllocationsSeen() >= k;
          kvt::FailNthAllocation(0);
          if (!reached) return result == 1 && HoldsImageOf(in_folder, block) && failed > 5 ? 0 : 5;
          ++failed;
          if (result != 0 || ReadFile(in_folder) != OldContents() ||
              ListFolder(folder) != Names{"old.png"}) {
            std::fprintf(stderr, "allocation %llu: result %u, the old file or the folder changed\n",
                         static_cast<unsigned long long>(k), result);
            return 1;
          }
        }
      },
      true);
  chmod(folder.c_str(), 0755);
  if (status == kvt::test::kNoUnprivilegedUser || status == 3) {
    GTEST_SKIP() << "cannot switch to an unprivileged user";
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(StatOf(in_folder).st_ino, inode) << "written in place";
}

// Without /proc (a bare chroot, a sandbox) an unprivileged process may be unable to give an
// unnamed file a name (Linux before 6.10 links one by its descriptor alone only for a
// privileged process), so the save makes its temporary file under a name instead, and
// still saves.  Here /proc is covered by an empty tmpfs in a mount namespace of the
// child's own.
TEST_F(SavePaths, WithoutProcTheTemporaryFileIsNamed) {
  const std::string folder = dir.Path("mine");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string in_folder = folder + "/old.png";
  kvt::test::WriteFile(in_folder, OldContents());
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), kvt::test::kNobody, kvt::test::kNobody), 0);
    ASSERT_EQ(chown(in_folder.c_str(), kvt::test::kNobody, kvt::test::kNobody), 0);
  }
  const auto hide_proc = [&]() -> std::string {
    if (access("/proc/self", F_OK) != 0) return "";  // no /proc here to cover
    std::string why = kvt::test::EnterPrivateMountNamespace("/proc");
    if (why.empty() && mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      why = std::string("covering /proc: ") + std::strerror(errno);
    }
    return why;
  };
  std::string why;
  const int status = kvt::test::RunInChild(
      hide_proc,
      [&] {
        // Root could link the unnamed file by its descriptor alone: save as another user.
        if (geteuid() == 0 && !BecomeUser(kvt::test::kNobody, kvt::test::kNobody, {})) return 90;
        if (access("/proc/self/fd", F_OK) == 0) return 91;
        for (const std::string& path : {in_folder, folder + "/new.png"}) {
          if (PNGWriteGraphicFile(path.c_str(), block) != 1) return 10 + PNGGetLastError();
          if (!HoldsImageOf(path, block)) return 2;
        }
        return ListFolder(folder) == Names{"new.png", "old.png"} ? 0 : 3;
      },
      &why);
  if (status == kvt::test::kNoSetup) GTEST_SKIP() << "cannot hide /proc here: " << why;
  EXPECT_EQ(status, 0);
}

}  // namespace
