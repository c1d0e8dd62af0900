// Saving a file on POSIX systems: a temporary file beside the target, renamed over it.
//
// The save works inside the target's folder through a descriptor of that folder: the
// temporary file is created, renamed and removed by its short name relative to it.  So no
// name longer than the target's own is ever handed to the system, and a folder that is
// renamed or replaced during the save cannot send the rename anywhere else.
//
// On Linux the temporary file is made without a name (O_TMPFILE) and linked into the
// folder only once it is complete and on disk, so that a failure, a kill or a folder that
// stops taking changes leaves nothing.  Where the file system cannot make one, it is
// created under a temporary name, as elsewhere.
//
// Every name is held on the heap at its full length.  The records come from malloc behind
// the allocation seam, so a test can fail each of them in turn.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "save_file.h"
#include "seams.h"
#include "temporary_name.h"

namespace kvt {

struct SaveFile {
  FILE* stream;       // buffers for WriteAll, which does the writing
  int fd;             // what the stream writes to; -1 once closed
  int folder;         // the target's folder; -1 for a target written in place without one
  bool folder_sync;   // the folder descriptor can be flushed (it was opened for reading)
  char* name;         // the target's name in `folder`
  char* temp;         // the temporary file's name in `folder`; null when written in place
  bool temp_named;    // a file of ours is called `temp` in the folder
  bool unnamed;       // the file written has no name yet (O_TMPFILE): linked at the commit
  bool new_name;      // the target did not exist: an unnamed file is linked straight to it
  bool append_only;   // the folder takes new names but lets none be renamed or removed
  bool sync;          // the file written is a regular file: fsync applies
  bool in_place;      // an existing regular file written over its old contents
  int copy;           // in place: the unnamed safety copy of the old contents; else -1
  uint64_t old_size;  // in place: bytes of the old contents
  uint64_t written;   // bytes the stream has written
};

namespace {

// Linux's own limit on links followed in one lookup.
constexpr int kMostLinksFollowed = 40;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t kNewFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

void* Allocate(size_t bytes) {
  if (!AllocationMayProceed()) return nullptr;
  return std::malloc(bytes);
}

// `length` bytes of `text` followed by `tail` (may be null), as one new string.
char* JoinText(const char* text, size_t length, const char* tail) {
  const size_t tail_length = tail ? std::strlen(tail) : 0;
  auto* joined = static_cast<char*>(Allocate(length + tail_length + 1));
  if (!joined) return nullptr;
  std::memcpy(joined, text, length);
  if (tail_length) std::memcpy(joined + length, tail, tail_length);
  joined[length + tail_length] = '\0';
  return joined;
}

// Length of the folder part of `name`, through its last slash; 0 for a bare name, which
// lies in the current folder.
size_t FolderLength(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash ? static_cast<size_t>(slash - name) + 1 : 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor that `path` names when it is one of the names by which a process reaches
// its own open files (/dev/fd/N, /proc/self/fd/N, /dev/stdin, /dev/stdout, /dev/stderr);
// -1 for any other name.
int NamedDescriptor(const char* path) {
  static constexpr const char* kStandard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (std::strcmp(path, kStandard[fd]) == 0) return fd;
  }
  const char* number = nullptr;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (std::strncmp(path, prefix, length) == 0) number = path + length;
  }
  if (!number || !*number) return -1;
  long fd = 0;
  for (const char* digit = number; *digit; ++digit) {
    if (*digit < '0' || *digit > '9') return -1;
    fd = fd * 10 + (*digit - '0');
    if (fd > INT_MAX) return -1;
  }
  return static_cast<int>(fd);
}

enum class Found : uint8_t { no, yes, refused };

// A name of one of our own descriptors is written through a duplicate of that descriptor,
// whatever it refers to: a pipe or a socket (which cannot be opened again by name), a
// terminal, or a file that has no other name left.  Reading the link text instead would
// give "pipe:[...]" or "... (deleted)".  The name is only taken as the descriptor when it
// leads to the very file the descriptor holds.
Found DuplicateNamedDescriptor(const char* path, SaveFile* save, int* fd) {
  const int named = NamedDescriptor(path);
  struct stat by_name {
  }, held{};
  if (named < 0 || stat(path, &by_name) != 0 || fstat(named, &held) != 0 ||
      !SameFile(by_name, held)) {
    return Found::no;
  }
  const int flags = fcntl(named, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || S_ISDIR(held.st_mode)) return Found::refused;
  *fd = fcntl(named, F_DUPFD_CLOEXEC, 0);
  if (*fd < 0) return Found::refused;
  save->sync = S_ISREG(held.st_mode);
  return Found::yes;
}

// The text of the symbolic link `name` in `folder`, whose lstat size is `size_hint`; null
// when it cannot be read or memory runs out (`*out_of_memory` tells which).  The size is
// only a hint (some file systems report 0), so the buffer grows until the text fits.
char* ReadLinkText(int folder, const char* name, off_t size_hint, bool* out_of_memory) {
  size_t capacity = size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 256;
  for (;;) {
    auto* text = static_cast<char*>(Allocate(capacity));
    if (!text) {
      *out_of_memory = true;
      return nullptr;
    }
    const ssize_t length = readlinkat(folder, name, text, capacity);
    if (length < 0) {
      std::free(text);
      return nullptr;
    }
    if (static_cast<size_t>(length) < capacity) {
      text[length] = '\0';
      return text;
    }
    std::free(text);
    capacity *= 2;
  }
}

#ifdef O_PATH
constexpr int kLookupOnly = O_PATH;
#else
constexpr int kLookupOnly = O_RDONLY;
#endif

// Opens the folder part of `name`, its first `length` bytes ("." when there are none),
// relative to the folder `at`, for lookups alone; -1 when it cannot be opened, and
// *out_of_memory when memory ran out.
int OpenFolderOf(int at, const char* name, size_t length, bool* out_of_memory) {
  if (length == 0) return openat(at, ".", kLookupOnly | O_DIRECTORY | O_CLOEXEC);
  char* folder = JoinText(name, length, nullptr);
  if (!folder) {
    *out_of_memory = true;
    return -1;
  }
  const int fd = openat(at, folder, kLookupOnly | O_DIRECTORY | O_CLOEXEC);
  std::free(folder);
  return fd;
}

// Makes `folder` (opened for lookups) the save's folder, opened for reading where we may
// list it, so that it can be flushed; one we may not list still takes files by name.
void KeepFolder(SaveFile* save, int folder) {
  const int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  save->folder_sync = readable >= 0;
  if (readable >= 0) {
    close(folder);
    save->folder = readable;
  } else {
    save->folder = folder;
  }
}

// Follows symbolic links from `path` to the file they lead to, as the system does: each
// link's text relative to a descriptor of the folder that holds the link, so no text is
// joined to another and any link the system follows is followed.  On `opened`, the
// save's folder and name are that file's, and *exists and *info tell whether it exists and
// what it is.  A dangling link leads to the name it holds, so the save creates that file.
SaveOpen FollowLinks(SaveFile* save, const char* path, bool* exists, struct stat* info) {
  int folder = AT_FDCWD;  // what `text` is relative to
  char* link = nullptr;   // the text of the last link followed
  const char* text = path;
  SaveOpen result = SaveOpen::cannot_create;
  for (int links = 0; links <= kMostLinksFollowed; ++links) {
    const size_t folder_length = FolderLength(text);
    const char* name = text + folder_length;
    if (*name == '\0') break;  // "name/": a folder
    bool out_of_memory = false;
    const int next = OpenFolderOf(folder, text, folder_length, &out_of_memory);
    if (folder >= 0) close(folder);
    folder = next;
    if (folder < 0) {
      if (out_of_memory) result = SaveOpen::out_of_memory;
      break;
    }
    const bool found = fstatat(folder, name, info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) break;
    if (!found || !S_ISLNK(info->st_mode)) {
      *exists = found;
      save->name = JoinText(name, std::strlen(name), nullptr);
      if (!save->name) {
        result = SaveOpen::out_of_memory;
        break;
      }
      KeepFolder(save, folder);
      folder = -1;
      result = SaveOpen::opened;
      break;
    }
    char* next_link = ReadLinkText(folder, name, info->st_size, &out_of_memory);
    std::free(link);
    link = next_link;
    if (!link) {
      if (out_of_memory) result = SaveOpen::out_of_memory;
      break;
    }
    text = link;
  }
  if (folder >= 0) close(folder);
  std::free(link);
  return result;
}

// The errors by which a folder refuses new files while the target in it may still be
// writable: no right to add a name, a file system mounted read-only beneath a file that
// is not.  Others (a full disk, no inodes, too many open files) would fail the target too
// or are reasons not to truncate it.
bool FolderRefusesNewFiles(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// An append-only folder (chattr +a) takes new names but lets none be renamed or removed,
// so a temporary file made there could neither replace the target nor be cleaned up.
bool FolderIsAppendOnly(int folder) {
#if defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
  int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
  return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
#else
  (void)folder;
  return false;
#endif
}

enum class TemporaryResult : uint8_t { created, refused, failed, out_of_memory };

// The errors by which a kernel or a file system says it cannot make unnamed files: a
// kernel without O_TMPFILE takes the flag for O_DIRECTORY and refuses to write a folder.
bool NoUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The name by which an unprivileged process links an unnamed file, written to `name`.
void ProcName(int fd, char (&name)[32]) {
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
}

// Whether an unnamed file can surely be given a name at the commit: by its /proc name.
// Linking it by descriptor alone (AT_EMPTY_PATH) takes a privilege before Linux 6.10, so
// where /proc is missing (a bare chroot) the named temporary file is used rather than one
// that might never be committed.
bool CanLinkUnnamed(int fd) {
  char name[32];
  ProcName(fd, name);
  return faccessat(AT_FDCWD, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// Creates the temporary file in the save's folder, with `mode`: unnamed where the system
// can, else exclusively under a fresh temporary name.  The name's buffer is allocated
// either way, so that the commit allocates nothing.
TemporaryResult CreateTemporary(SaveFile* save, mode_t mode, int* fd) {
  save->temp = static_cast<char*>(Allocate(kTemporaryNameLength + 1));
  if (!save->temp) return TemporaryResult::out_of_memory;
  bool refused = false;
#ifdef O_TMPFILE
  if (UnnamedTemporaryFilesAllowed()) {
    *fd = openat(save->folder, ".", O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, mode);
    if (*fd >= 0 && CanLinkUnnamed(*fd)) {
      save->unnamed = true;
      return TemporaryResult::created;
    }
    if (*fd >= 0) {
      close(*fd);
      errno = EOPNOTSUPP;
    }
    refused = FolderRefusesNewFiles(errno);
    if (!refused && !NoUnnamedFiles(errno)) {
      std::free(save->temp);
      save->temp = nullptr;
      return TemporaryResult::failed;
    }
  }
#endif
  // A named file in an append-only folder could neither be renamed nor removed.
  for (int tries = 0; !refused && !save->append_only && tries < kTemporaryNameTries; ++tries) {
    WriteTemporaryName(save->temp);
    *fd =
        openat(save->folder, save->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (*fd >= 0) {
      save->temp_named = true;
      return TemporaryResult::created;
    }
    if (errno != EEXIST) refused = FolderRefusesNewFiles(errno);
    if (errno != EEXIST) break;
  }
  std::free(save->temp);
  save->temp = nullptr;
  return refused ? TemporaryResult::refused : TemporaryResult::failed;
}

// Gives the unnamed file the name `name` in the save's folder; false, with errno set, when
// the folder refuses it or the name is taken.  Linking a descriptor by AT_EMPTY_PATH takes
// a privilege; its /proc name takes none.
bool LinkUnnamed(const SaveFile* save, const char* name) {
#ifdef AT_EMPTY_PATH
  if (linkat(save->fd, "", save->folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  char proc_name[32];
  ProcName(save->fd, proc_name);
  return linkat(AT_FDCWD, proc_name, save->folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Links the unnamed file under a fresh temporary name in the save's folder.
bool LinkUnderTemporaryName(SaveFile* save) {
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteTemporaryName(save->temp);
    if (LinkUnnamed(save, save->temp)) {
      save->temp_named = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// A device, FIFO or terminal: opened for writing as it stands.  A FIFO's open waits for a
// reader, as a "wb" open of it would.
SaveOpen OpenDeviceOrFifo(const char* path, int* fd) {
  *fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0) return SaveOpen::cannot_create;
  struct stat info {};
  // It must not have turned into a regular file since we looked: that one would need
  // truncating, or better a temporary file.
  if (fstat(*fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    close(*fd);
    return SaveOpen::cannot_create;
  }
  return SaveOpen::opened;
}

// Copies `count` bytes from offset 0 of `from` to offset 0 of `to`, in the kernel where
// it can.
bool CopyBytes(int from, int to, uint64_t count) {
  loff_t in = 0;
  loff_t out = 0;
  while (static_cast<uint64_t>(in) < count) {
    const uint64_t left = count - static_cast<uint64_t>(in);
    const ssize_t copied =
        copy_file_range(from, &in, to, &out, left < (1u << 30) ? left : (1u << 30), 0);
    if (copied > 0) continue;
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0 || !(errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                         errno == EOPNOTSUPP || errno == EBADF)) {
      if (copied == 0) errno = EIO;  // the source is shorter than it was
      return false;
    }
    break;  // not between these two files: copied through a buffer instead
  }
  char buffer[32768];
  while (static_cast<uint64_t>(in) < count) {
    const uint64_t left = count - static_cast<uint64_t>(in);
    const ssize_t got = pread(from, buffer, left < sizeof buffer ? left : sizeof buffer, in);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = pwrite(to, buffer + done, static_cast<size_t>(got - done), out);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
      out += put;
    }
    in += got;
  }
  return true;
}

// A new file without a name for the safety copy: in the save's folder, or where that takes
// none, in /tmp (unnamed there too, or named and removed at once where the file system
// cannot make unnamed files).  -1 when none can be made.
int OpenUnnamedCopy(int folder) {
#ifdef O_TMPFILE
  const int flags = O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC;
  if (UnnamedTemporaryFilesAllowed()) {
    int fd = openat(folder, ".", flags, S_IRUSR | S_IWUSR);
    if (fd >= 0) return fd;
    fd = open("/tmp", flags, S_IRUSR | S_IWUSR);
    if (fd >= 0) return fd;
  }
#else
  (void)folder;
#endif
  char name[5 + kTemporaryNameLength + 1] = "/tmp/";
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteTemporaryName(name + 5);
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      unlink(name);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

// An existing regular file `info` written in place, over its old contents: first those
// are copied to an unnamed file and synced, so that a failure can put them back.  A file
// we may not read cannot be copied, and is refused.
SaveOpen OpenInPlace(SaveFile* save, const struct stat& info, int* fd) {
  *fd = openat(save->folder, save->name, O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) return SaveOpen::cannot_create;
  struct stat now {};
  if (fstat(*fd, &now) == 0 && S_ISREG(now.st_mode) && SameFile(now, info)) {
    save->old_size = static_cast<uint64_t>(now.st_size);
    save->copy = OpenUnnamedCopy(save->folder);
    if (save->copy >= 0 && CopyBytes(*fd, save->copy, save->old_size) &&
        fdatasync(save->copy) == 0) {
      save->in_place = true;
      return SaveOpen::opened;
    }
  }
  if (save->copy >= 0) close(save->copy);
  save->copy = -1;
  close(*fd);
  return SaveOpen::cannot_create;
}

// Whether the existing regular file `info` must be written in place because a new file
// could not take its place: it has other names, which a rename would leave with the old
// contents; a sticky folder lets only the file's or the folder's owner rename over it;
// or it is a mount point (a file bind-mounted over the name), which no rename can replace.
bool MustWriteInPlace(const SaveFile* save, const struct stat& info) {
  if (info.st_nlink > 1) return true;
  struct stat folder {};
  if (fstat(save->folder, &folder) != 0) return true;
  const uid_t me = geteuid();
  if ((folder.st_mode & S_ISVTX) && me != 0 && info.st_uid != me && folder.st_uid != me) {
    return true;
  }
  if (info.st_dev != folder.st_dev) return true;
#ifdef STATX_MNT_ID
  // A file bind-mounted from the same file system keeps its device: only its mount differs.
  struct statx at_name {
  }, at_folder{};
  if (statx(save->folder, save->name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
            &at_name) == 0 &&
      statx(save->folder, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_MNT_ID, &at_folder) == 0 &&
      (at_name.stx_mask & at_folder.stx_mask & STATX_MNT_ID) &&
      at_name.stx_mnt_id != at_folder.stx_mnt_id) {
    return true;
  }
#endif
  return false;
}

enum class Carried : uint8_t { all, impossible, failed, out_of_memory };

// Sets on `to` every extended attribute of `from` that may be set.  One that may not
// (security and trusted ones for an ordinary user) is left out, except an access control
// list: without it the new file would not grant what the old one did.
Carried CopyAttributes(int from, int to) {
  ssize_t listed = flistxattr(from, nullptr, 0);
  if (listed <= 0) return Carried::all;  // none, or none that this file system keeps
  auto* names = static_cast<char*>(Allocate(static_cast<size_t>(listed)));
  if (!names) return Carried::out_of_memory;
  listed = flistxattr(from, names, static_cast<size_t>(listed));
  Carried result = listed < 0 ? Carried::failed : Carried::all;
  for (ssize_t at = 0; result == Carried::all && at < listed;) {
    const char* name = names + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = fgetxattr(from, name, nullptr, 0);
    if (size < 0) continue;  // gone meanwhile, or not ours to read
    auto* value = static_cast<char*>(Allocate(size > 0 ? static_cast<size_t>(size) : 1));
    if (!value) {
      result = Carried::out_of_memory;
      break;
    }
    const ssize_t got = fgetxattr(from, name, value, static_cast<size_t>(size));
    if (got >= 0 && fsetxattr(to, name, value, static_cast<size_t>(got), 0) != 0 &&
        std::strncmp(name, "system.posix_acl_", 17) == 0) {
      result = Carried::impossible;
    }
    std::free(value);
  }
  std::free(names);
  return result;
}

// Gives the new file `to` the identity of the old file `from` (`info`): its owner and
// group where we may give them (root always, a member of the file's group that group),
// its extended attributes, access control lists included, and its permission bits, in
// that order, since a change of owner clears the set-ID bits and an access control list
// sets the group bits.
Carried CarryIdentity(int from, int to, const struct stat& info) {
  struct stat made {};
  if (fstat(to, &made) != 0) return Carried::failed;
  if (made.st_uid != info.st_uid || made.st_gid != info.st_gid) {
    if (fchown(to, made.st_uid == info.st_uid ? static_cast<uid_t>(-1) : info.st_uid,
               made.st_gid == info.st_gid ? static_cast<gid_t>(-1) : info.st_gid) != 0) {
      return Carried::impossible;
    }
  }
  const Carried attributes = CopyAttributes(from, to);
  if (attributes != Carried::all) return attributes;
  return fchmod(to, info.st_mode & kPermissionBits) == 0 ? Carried::all : Carried::failed;
}

// Closes and removes a temporary file that will not be used.
void DropTemporary(SaveFile* save, int fd) {
  close(fd);
  if (save->temp_named) unlinkat(save->folder, save->temp, 0);
  std::free(save->temp);
  save->temp = nullptr;
  save->temp_named = false;
  save->unnamed = false;
}

// The existing regular file `info` (open as `old`), replaced by a new file with its
// identity where it can be, else written in place.  Decided before a byte is written.
SaveOpen OpenReplacement(SaveFile* save, int old, const struct stat& info, int* fd) {
  if (MustWriteInPlace(save, info)) return OpenInPlace(save, info, fd);
  // The replacement starts private and takes the old file's identity before any byte is
  // written.
  switch (CreateTemporary(save, S_IRUSR | S_IWUSR, fd)) {
    case TemporaryResult::created:
      break;
    case TemporaryResult::refused:  // the folder takes no new file
      return OpenInPlace(save, info, fd);
    case TemporaryResult::failed:
      return SaveOpen::cannot_create;
    case TemporaryResult::out_of_memory:
      return SaveOpen::out_of_memory;
  }
  const Carried carried = CarryIdentity(old, *fd, info);
  if (carried == Carried::all) return SaveOpen::opened;
  DropTemporary(save, *fd);
  if (carried == Carried::impossible) return OpenInPlace(save, info, fd);
  return carried == Carried::out_of_memory ? SaveOpen::out_of_memory : SaveOpen::cannot_create;
}

// A regular file, or none yet, in the save's folder.  A new file is a temporary file
// linked or renamed to its name at the commit; an existing one is replaced, or written in
// place, by OpenReplacement.  An existing file must be one we may write: opening it to
// look changes nothing, no truncation, no write.
SaveOpen OpenInFolder(SaveFile* save, bool exists, int* fd) {
  // An append-only folder takes a new file, linked straight to its name; an existing one
  // there could not be replaced.
  save->append_only = FolderIsAppendOnly(save->folder);
  save->sync = true;
  if (!exists) {
    save->new_name = true;
    switch (CreateTemporary(save, kNewFileMode, fd)) {
      case TemporaryResult::created:
        return SaveOpen::opened;
      case TemporaryResult::refused:  // creating the target would be refused as well
      case TemporaryResult::failed:
        return SaveOpen::cannot_create;
      case TemporaryResult::out_of_memory:
        break;
    }
    return SaveOpen::out_of_memory;
  }
  const int old =
      openat(save->folder, save->name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (old < 0) return SaveOpen::cannot_create;
  struct stat info {};
  SaveOpen result = SaveOpen::cannot_create;
  if (fstat(old, &info) == 0 && S_ISREG(info.st_mode) && !save->append_only) {
    result = OpenReplacement(save, old, info, fd);
  }
  close(old);
  return result;
}

// Decides how `path` is saved and opens what is written.
SaveOpen OpenTarget(SaveFile* save, const char* path, int* fd) {
  switch (DuplicateNamedDescriptor(path, save, fd)) {
    case Found::yes:
      return SaveOpen::opened;
    case Found::refused:
      return SaveOpen::cannot_create;
    case Found::no:
      break;
  }
  // What the name leads to, every link followed by the system itself: magic links such as
  // /proc/PID/fd/N included, whose text names no file.
  struct stat reached {};
  const bool reachable = stat(path, &reached) == 0;
  if (!reachable && errno != ENOENT) return SaveOpen::cannot_create;
  if (reachable && S_ISDIR(reached.st_mode)) return SaveOpen::cannot_create;
  if (reachable && !S_ISREG(reached.st_mode)) return OpenDeviceOrFifo(path, fd);

  bool exists = false;
  struct stat info {};
  const SaveOpen followed = FollowLinks(save, path, &exists, &info);
  if (followed != SaveOpen::opened) return followed;
  // The link texts must lead to the file the name reaches.  A file that only a magic link
  // reaches (one held open by another process after its removal) has no folder to put a
  // replacement in, and a file that appeared or vanished meanwhile is not the one looked at.
  if (exists != reachable || (exists && !SameFile(info, reached))) return SaveOpen::cannot_create;
  return OpenInFolder(save, exists, fd);
}

// Writes all `count` bytes to `fd`, however the descriptor takes them: a write that a
// signal handler interrupts (one installed without SA_RESTART) is resumed, and a
// non-blocking descriptor that is full is waited on until it takes more, with no time
// limit, as a blocking one would be.  False, with errno set, on any other failure.
bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      // A reader that went away shows as POLLERR; the next write then reports it.
      if (poll(&wait, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (written == 0) errno = EIO;  // a write of a positive count that takes nothing
    return false;
  }
  return true;
}

// The stream's write function: all of its buffer, or 0 for a failure, which the stream
// reports from then on.
ssize_t StreamWrite(void* cookie, const char* bytes, size_t count) {
  auto* save = static_cast<SaveFile*>(cookie);
  if (!WriteAll(save->fd, bytes, count)) return 0;
  save->written += count;
  return static_cast<ssize_t>(count);
}

// A buffered stream over the save's descriptor whose writes all go through WriteAll; the
// descriptor stays the save's to sync and close.
FILE* StreamOver(SaveFile* save) {
  cookie_io_functions_t functions{};
  functions.write = StreamWrite;
  return fopencookie(save, "wb", functions);
}

void FreeSave(SaveFile* save) {
  if (save->copy >= 0) close(save->copy);
  if (save->folder >= 0) close(save->folder);
  std::free(save->name);
  std::free(save->temp);
  std::free(save);
}

// Pushes the stream's buffer to the file and a regular file to the disk; a file written in
// place first loses what lies beyond the new contents.
bool FlushToDisk(SaveFile* save) {
  if (std::fflush(save->stream) != 0) return false;
  if (!save->sync) return true;
  if (save->in_place && ftruncate(save->fd, static_cast<off_t>(save->written)) != 0) return false;
  int synced = 0;
  do {
    synced = fsync(save->fd);
  } while (synced != 0 && errno == EINTR);
  return synced == 0;
}

// Makes the complete, synced file the target (nothing to do for a file written in place).
// An unnamed file is linked straight to the name of a new target, else under a temporary
// name that is then renamed over the target.  A failure leaves the temporary name, if any,
// for Abandon.
bool Commit(SaveFile* save) {
  if (!save->temp) return true;
  if (save->unnamed && save->new_name && LinkUnnamed(save, save->name)) {
    if (save->folder_sync) fsync(save->folder);
    return true;
  }
  // The name taken meanwhile is replaced, as a rename would; an append-only folder lets
  // nothing be replaced.
  if (save->unnamed && (save->append_only || (save->new_name && errno != EEXIST))) return false;
  if (save->unnamed && !LinkUnderTemporaryName(save)) return false;
  if (renameat(save->folder, save->temp, save->folder, save->name) != 0) return false;
  save->temp_named = false;
  // The rename is durable once the folder's entry is on disk too.  A failure here cannot
  // undo the rename, so it is not reported.
  if (save->folder_sync) fsync(save->folder);
  return true;
}

// Undoes what the save did, while its file is still open: removes the temporary name (an
// unnamed file goes with its descriptor), or puts back the old contents of a file written
// in place from the safety copy, cut to the old size and synced.  Nothing more can be
// tried when that fails.
void Abandon(SaveFile* save) {
  if (save->temp_named) {
    unlinkat(save->folder, save->temp, 0);
    save->temp_named = false;
  }
  if (save->in_place && CopyBytes(save->copy, save->fd, save->old_size) &&
      ftruncate(save->fd, static_cast<off_t>(save->old_size)) == 0) {
    fsync(save->fd);
  }
}

// Closes the file written; false when the close reports a failure.  Linux closes the
// descriptor even when a signal interrupts close().
bool CloseFile(SaveFile* save) {
  const bool closed = close(save->fd) == 0 || errno == EINTR;
  save->fd = -1;
  return closed;
}

}  // namespace

uint64_t TemporaryNameEntropy() {
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(getpid()) << 40);
}

SaveOpen OpenSaveFile(const char* path, SaveFile** save) {
  *save = nullptr;
  if (!path || !*path) return SaveOpen::cannot_create;
  auto* opening = static_cast<SaveFile*>(Allocate(sizeof(SaveFile)));
  if (!opening) return SaveOpen::out_of_memory;
  *opening = SaveFile{};
  opening->fd = -1;
  opening->copy = -1;
  opening->folder = -1;

  int fd = -1;
  const SaveOpen result = OpenTarget(opening, path, &fd);
  if (result != SaveOpen::opened) {
    FreeSave(opening);
    return result;
  }
  opening->fd = fd;
  opening->stream = StreamOver(opening);
  if (!opening->stream) {
    Abandon(opening);
    close(fd);
    FreeSave(opening);
    return SaveOpen::out_of_memory;
  }
  *save = opening;
  return SaveOpen::opened;
}

FILE* SaveFileStream(const SaveFile* save) {
  return save->stream;
}

bool FinishSaveFile(SaveFile* save, bool keep) {
  keep = keep && FlushToDisk(save);
  // A written stream that does not close cleanly may have lost its last bytes.
  keep = std::fclose(save->stream) == 0 && keep;
  if (!save->sync) {
    // A device, FIFO or descriptor: nothing to commit or undo.
    keep = CloseFile(save) && keep;
  } else {
    // An unnamed file is linked, and old contents are put back, through the open file.
    keep = keep && Commit(save);
    if (!keep) Abandon(save);
    // What is kept is on disk by now: the close cannot lose it.
    CloseFile(save);
  }
  FreeSave(save);
  return keep;
}

}  // namespace kvt
