// Saving a file on POSIX systems: a temporary file beside the target, renamed over it.
//
// The save finds its target by a walk of its own, one name at a time through descriptors
// (openat with O_NOFOLLOW), so that every decision is made from the object the walk has
// in hand, never from an earlier look at a name that someone may have swapped since.  It
// then works inside the target's folder through a descriptor of that folder: the
// temporary file is created, renamed and removed by its short name relative to it.  So
// no name longer than the target's own is ever handed to the system, and a folder that
// is renamed or replaced during the save cannot send the rename anywhere else.
//
// On Linux the temporary file is made without a name (O_TMPFILE) and linked into the
// folder only once it is complete and on disk, so that a failure, a kill or a folder that
// stops taking changes leaves nothing.  Where the file system cannot make one, it is
// created under a temporary name, as elsewhere, and such names of processes that are gone
// are removed by the next save into that folder.
//
// Every name is held on the heap at its full length.  The records come from malloc behind
// the allocation seam, so a test can fail each of them in turn.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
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
  FILE* stream;      // buffers for WriteAll, which does the writing
  int fd;            // what the stream writes to; -1 once closed
  int folder;        // the target's folder; -1 for a target reached only by a /proc link
  bool folder_sync;  // the folder descriptor can be flushed (it was opened for reading)
  char* name;        // the target's name in `folder`
  char* temp;        // the temporary file's name in `folder`; null when there is none
  bool temp_named;   // a file of ours is called `temp` in the folder
  bool unnamed;      // the file written has no name yet (O_TMPFILE): linked at the commit
  bool new_name;     // the target did not exist: an unnamed file is linked straight to it
  bool append_only;  // the folder takes new names but lets none be renamed or removed
  bool sync;         // the file written is a regular file: fsync applies
  bool in_place;     // an existing regular file, written over from `fd` at the finish
  int target;        // in place: the target, open for reading and writing; else -1
  int copy;          // in place: the unnamed file for the copy of the old contents, or -1
  int copy_folder;   // in place: where the copy of the old contents is named
  char* copy_name;   // in place: the copy's name there
  uint64_t written;  // bytes the stream has written
};

namespace {

// Linux's own limit on links followed in one lookup.
constexpr int kMostLinksFollowed = 40;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t kModeBits = S_ISUID | S_ISGID | S_ISVTX | kPermissionBits;
constexpr mode_t kNewFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
// The copy of the old contents of a file written in place: beside it as
// ".<name>.kvtpng32-old", else in a folder that survives a reboot under the saver's id
// and the file's identity.
constexpr char kKeptSuffix[] = ".kvtpng32-old";
constexpr char kKeptFolder[] = "/var/tmp";

#ifdef O_PATH
constexpr int kLookupOnly = O_PATH;
#else
constexpr int kLookupOnly = O_RDONLY;
#endif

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

bool Sync(int fd) {
  int synced = 0;
  do {
    synced = fsync(fd);
  } while (synced != 0 && errno == EINTR);
  return synced == 0;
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

// The text of the symbolic link open as `link` (O_PATH | O_NOFOLLOW), whose size is
// `size_hint`; null when it cannot be read or memory runs out (`*out_of_memory` tells
// which).  The size is only a hint (some file systems report 0), so the buffer grows until
// the text fits.
char* ReadLinkText(int link, off_t size_hint, bool* out_of_memory) {
  size_t capacity = size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 256;
  for (;;) {
    auto* text = static_cast<char*>(Allocate(capacity));
    if (!text) {
      *out_of_memory = true;
      return nullptr;
    }
    const ssize_t length = readlinkat(link, "", text, capacity);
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

// A sticky folder that everyone may write in (/tmp): the kernel's protections for links
// and for files that others made there apply to it.
bool OpenToAll(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// Whether the saver may follow the link `link` in `folder`: in a sticky folder open to all,
// only a link of the saver's own or of the folder's owner, as the kernel's
// protected_symlinks has it, whatever that setting says.
bool MayFollow(const struct stat& folder, const struct stat& link) {
  return !OpenToAll(folder) || link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

// Whether the saver may write into the existing regular file or FIFO `file` in `folder`:
// in a sticky folder open to all, only one of the saver's own or of the folder's owner,
// as the kernel's protected_regular and protected_fifos have it for an open that would
// create the file, whatever those settings say.  Another user could otherwise make the
// file beforehand and so own what the saver writes.
bool MayWriteInto(const struct stat& folder, const struct stat& file) {
  return !OpenToAll(folder) || file.st_uid == geteuid() || file.st_uid == folder.st_uid;
}

// Whether `folder` lies on /proc, whose links are magic (they lead to an object, not to
// their text) and need the kernel to follow them.
bool OnProc(int folder) {
#ifdef PROC_SUPER_MAGIC
  struct statfs on {};
  return fstatfs(folder, &on) == 0 && on.f_type == PROC_SUPER_MAGIC;
#else
  (void)folder;
  return false;
#endif
}

// Where a walk ends: the folder and the name in it, and the object the name holds (-1:
// none yet).  An object reached only through a magic link has no folder.
struct Reached {
  int folder = -1;
  char* name = nullptr;
  int object = -1;
  struct stat info {};
  int expected = -1;  // a magic link's object, which the link's text must lead to
};

void ForgetReached(Reached* reached) {
  CloseIfOpen(reached->folder);
  CloseIfOpen(reached->object);
  CloseIfOpen(reached->expected);
  std::free(reached->name);
  *reached = Reached{};
}

// The walk's state: the folder reached so far and the text still to walk, which it owns.
struct Walk {
  int folder;
  char* text;
  size_t at;
  int links;
};

enum class Step : uint8_t { next, done, refused, out_of_memory };

// Replaces what is left to walk by the link's text followed by `rest` (may be empty).
Step TakeLinkText(Walk* walk, int link, const struct stat& info, const char* rest) {
  if (++walk->links > kMostLinksFollowed) return Step::refused;  // ELOOP
  bool out_of_memory = false;
  char* text = ReadLinkText(link, info.st_size, &out_of_memory);
  if (!text) return out_of_memory ? Step::out_of_memory : Step::refused;
  char* joined = *rest ? JoinText(text, std::strlen(text), rest) : text;
  if (joined != text) std::free(text);
  if (!joined) return Step::out_of_memory;
  std::free(walk->text);
  walk->text = joined;
  walk->at = 0;
  if (*joined == '/') {
    const int root = open("/", kLookupOnly | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return Step::refused;
    close(walk->folder);
    walk->folder = root;
  }
  return Step::next;
}

// One name of the walk, `name`, followed by `rest` ("" for the last name; "/" and more
// otherwise).  A folder becomes the walk's folder; a link the saver may follow is
// replaced by its text; the last name ends the walk in *reached.
Step WalkName(Walk* walk, const char* name, const char* rest, Reached* reached) {
  const bool last = *rest == '\0';
  if (std::strcmp(name, ".") == 0 && !last) return Step::next;
  const int fd = openat(walk->folder, name, kLookupOnly | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT || !last) return Step::refused;
    reached->name = JoinText(name, std::strlen(name), nullptr);
    if (!reached->name) return Step::out_of_memory;
    reached->folder = walk->folder;
    walk->folder = -1;
    return Step::done;
  }
  struct stat info {
  }, folder{};
  if (fstat(fd, &info) != 0 || fstat(walk->folder, &folder) != 0) {
    close(fd);
    return Step::refused;
  }
  Step step = Step::refused;
  if (S_ISLNK(info.st_mode) && OnProc(walk->folder)) {
    // A magic link: the kernel follows it.  A folder is walked on from there; anything
    // else must be what the link's text leads to, unless it has no name (a pipe).
    const int object = openat(walk->folder, name, kLookupOnly | O_CLOEXEC);
    struct stat at {};
    if (object >= 0 && fstat(object, &at) == 0 && S_ISDIR(at.st_mode) && !last) {
      close(walk->folder);
      walk->folder = object;
      step = Step::next;
    } else if (object >= 0 && last && !S_ISDIR(at.st_mode)) {
      CloseIfOpen(reached->expected);
      reached->expected = object;
      step = TakeLinkText(walk, fd, info, rest);
    } else {
      CloseIfOpen(object);
    }
  } else if (S_ISLNK(info.st_mode)) {
    step = MayFollow(folder, info) ? TakeLinkText(walk, fd, info, rest) : Step::refused;
  } else if (S_ISDIR(info.st_mode) && !last) {
    // Opened again as a folder, which mounts an automount point there (an open for
    // lookups alone would stop at the point); never a link: O_NOFOLLOW.
    close(fd);
    const int folder_fd =
        openat(walk->folder, name, kLookupOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return Step::refused;
    close(walk->folder);
    walk->folder = folder_fd;
    return Step::next;
  } else if (last) {
    reached->name = JoinText(name, std::strlen(name), nullptr);
    if (!reached->name) {
      close(fd);
      return Step::out_of_memory;
    }
    reached->folder = walk->folder;
    walk->folder = -1;
    reached->object = fd;
    reached->info = info;
    return Step::done;
  }
  close(fd);
  return step;
}

// Follows `path` to the object it leads to, as the system would, but one name at a time:
// each name opened without following it, a link followed only when the saver may follow
// it, its text read from the link that was opened.  On `opened`, *reached holds the
// folder, the name, and the object (none: the save creates it).  A name ending in a slash
// is a folder and refused.
SaveOpen WalkPath(const char* path, Reached* reached) {
  Walk walk{};
  walk.text = JoinText(path, std::strlen(path), nullptr);
  if (!walk.text) return SaveOpen::out_of_memory;
  walk.folder = open(*path == '/' ? "/" : ".", kLookupOnly | O_DIRECTORY | O_CLOEXEC);
  Step step = walk.folder < 0 ? Step::refused : Step::next;
  while (step == Step::next) {
    const char* text = walk.text + walk.at;
    while (*text == '/') ++text;
    if (*text == '\0') {
      step = Step::refused;  // "" or a name ending in "/": a folder
      break;
    }
    const char* slash = std::strchr(text, '/');
    const size_t length = slash ? static_cast<size_t>(slash - text) : std::strlen(text);
    char* name = JoinText(text, length, nullptr);
    char* rest = JoinText(slash ? slash : "", slash ? std::strlen(slash) : 0, nullptr);
    walk.at = static_cast<size_t>(text - walk.text) + length;
    step = name && rest ? WalkName(&walk, name, rest, reached) : Step::out_of_memory;
    std::free(name);
    std::free(rest);
  }
  CloseIfOpen(walk.folder);
  std::free(walk.text);
  if (step == Step::done) return SaveOpen::opened;
  ForgetReached(reached);
  return step == Step::out_of_memory ? SaveOpen::out_of_memory : SaveOpen::cannot_create;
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

// Whether a folder has been removed: a file made in it now could never be named.  Some
// file systems (tmpfs) still make unnamed files in a removed folder.
bool FolderRemoved(int folder) {
  struct stat info {};
  return fstat(folder, &info) == 0 && info.st_nlink == 0;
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

// A new unnamed file in `folder` with `flags` and `mode`, which can be given a name later;
// -1 with errno set when the system or the file system makes none, or the folder is gone.
int OpenUnnamed(int folder, int flags, mode_t mode) {
#ifdef O_TMPFILE
  if (!UnnamedTemporaryFilesAllowed()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = openat(folder, ".", O_TMPFILE | flags | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (FolderRemoved(folder)) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  if (!CanLinkUnnamed(fd)) {
    close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
#else
  (void)folder;
  (void)flags;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Removes the temporary files that processes of this host which no longer exist left in
// `folder` (killed where the file system makes no unnamed files), those of the saver's
// own.  A folder we may not list keeps them.
void RemoveLeftovers(int folder) {
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = fdopendir(listing);
  if (!entries) {
    close(listing);
    return;
  }
  const uint64_t self = static_cast<uint64_t>(getpid());
  while (const dirent* entry = readdir(entries)) {
    uint64_t process = 0;
    if (!ParseTemporaryName(entry->d_name, &process) || process == self || process == 0 ||
        process > INT_MAX) {
      continue;
    }
    if (kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == geteuid()) {
      unlinkat(folder, entry->d_name, 0);
    }
  }
  closedir(entries);
}

// Creates a file exclusively under a fresh temporary name in `folder`, written to
// `name`; -1 with errno set when none can be made.  Each one made removes the folder's
// leftovers of processes that are gone (a listing of the folder, which only saves where
// no unnamed file can be made pay).
int CreateNamed(int folder, char* name, int flags, mode_t mode) {
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteTemporaryName(name);
    const int fd =
        openat(folder, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) {
      RemoveLeftovers(folder);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

// Creates the temporary file in the save's folder, with `mode`: unnamed where the system
// can, else exclusively under a fresh temporary name.  The name's buffer is allocated
// either way, so that the commit allocates nothing.
TemporaryResult CreateTemporary(SaveFile* save, mode_t mode, int* fd) {
  save->temp = static_cast<char*>(Allocate(kTemporaryNameLength + 1));
  if (!save->temp) return TemporaryResult::out_of_memory;
  *fd = OpenUnnamed(save->folder, O_WRONLY, mode);
  if (*fd >= 0) {
    save->unnamed = true;
    return TemporaryResult::created;
  }
  bool refused = FolderRefusesNewFiles(errno);
  if (!refused && !NoUnnamedFiles(errno)) {
    std::free(save->temp);
    save->temp = nullptr;
    return TemporaryResult::failed;
  }
  // A named file in an append-only folder could neither be renamed nor removed.
  if (!refused && !save->append_only) {
    *fd = CreateNamed(save->folder, save->temp, O_WRONLY, mode);
    if (*fd >= 0) {
      save->temp_named = true;
      return TemporaryResult::created;
    }
    refused = FolderRefusesNewFiles(errno);
  }
  std::free(save->temp);
  save->temp = nullptr;
  return refused ? TemporaryResult::refused : TemporaryResult::failed;
}

// Gives the unnamed file `fd` the name `name` in `folder`; false, with errno set, when the
// folder refuses it or the name is taken.  Linking a descriptor by AT_EMPTY_PATH takes a
// privilege; its /proc name takes none.
bool LinkUnnamed(int fd, int folder, const char* name) {
#ifdef AT_EMPTY_PATH
  if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  char proc_name[32];
  ProcName(fd, proc_name);
  return linkat(AT_FDCWD, proc_name, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Links the unnamed file under a fresh temporary name in the save's folder.
bool LinkUnderTemporaryName(SaveFile* save) {
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteTemporaryName(save->temp);
    if (LinkUnnamed(save->fd, save->folder, save->temp)) {
      save->temp_named = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// A device, FIFO or terminal that the walk reached: opened for writing as it stands.  A
// FIFO's open waits for a reader, as a "wb" open of it would.  Opened by its name in its
// folder, it must still be the object the walk looked at; one reached only through a
// magic link is opened through that object.
SaveOpen OpenDeviceOrFifo(const Reached& reached, int* fd) {
  if (reached.folder >= 0) {
    struct stat folder {};
    if (fstat(reached.folder, &folder) != 0 ||
        (S_ISFIFO(reached.info.st_mode) && !MayWriteInto(folder, reached.info))) {
      return SaveOpen::cannot_create;
    }
    *fd = openat(reached.folder, reached.name, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    char proc_name[32];
    ProcName(reached.object, proc_name);
    *fd = open(proc_name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (*fd < 0) return SaveOpen::cannot_create;
  struct stat info {};
  // It must be what the walk reached: a regular file would need truncating, or better a
  // temporary file.
  if (fstat(*fd, &info) != 0 || !SameFile(info, reached.info) || S_ISREG(info.st_mode) ||
      S_ISDIR(info.st_mode)) {
    close(*fd);
    return SaveOpen::cannot_create;
  }
  return SaveOpen::opened;
}

// Copies `count` bytes from offset 0 of `from` to offset 0 of `to`: in the kernel where
// it can, through a buffer where copy_file_range refuses (between file systems, a file
// system without it, or one that cannot find the room a copy in the kernel wants).
bool CopyBytes(int from, int to, uint64_t count) {
  loff_t in = 0;
  loff_t out = 0;
  while (static_cast<uint64_t>(in) < count) {
    const uint64_t left = count - static_cast<uint64_t>(in);
    const ssize_t copied =
        copy_file_range(from, &in, to, &out, left < (1u << 30) ? left : (1u << 30), 0);
    if (copied > 0) continue;
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0) {
      errno = EIO;  // the source is shorter than it was
      return false;
    }
    break;  // refused: the rest through a buffer
  }
  char buffer[65536];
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

// Makes `to` hold exactly the `count` bytes of `from`: on a copy-on-write file system by
// sharing `from`'s extents (FICLONE), which needs no new room, else by copying them.
bool CloneOrCopy(int from, int to, uint64_t count) {
#ifdef FICLONE
  struct stat source {};
  if (fstat(from, &source) == 0 && static_cast<uint64_t>(source.st_size) == count &&
      ioctl(to, FICLONE, from) == 0) {
    return ftruncate(to, static_cast<off_t>(count)) == 0;
  }
#endif
  return CopyBytes(from, to, count) && ftruncate(to, static_cast<off_t>(count)) == 0;
}

// Whether the file system of `folder` is a tmpfs, which a reboot empties.
bool InMemory(int folder) {
#ifdef TMPFS_MAGIC
  struct statfs on {};
  return fstatfs(folder, &on) == 0 && on.f_type == TMPFS_MAGIC;
#else
  (void)folder;
  return false;
#endif
}

// The name of the copy of the old contents of `info`, called `name`, in the fallback
// folder: the saver's id and the file's identity, for a name no other file shares.
char* KeptNameElsewhere(const struct stat& info) {
  char text[96];
  std::snprintf(text, sizeof text, "kvtpng32-%lu-%llu-%llu.old",
                static_cast<unsigned long>(geteuid()), static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return JoinText(text, std::strlen(text), nullptr);
}

char* KeptNameBeside(const char* name) {
  char* hidden = JoinText(".", 1, name);
  if (!hidden) return nullptr;
  char* kept = JoinText(hidden, std::strlen(hidden), kKeptSuffix);
  std::free(hidden);
  return kept;
}

enum class Held : uint8_t { shared, exclusive };

// Waits for a lock on the whole file `fd` (an open file description's own, which another
// open of the file, in this process or another, contends with); false where the file system
// takes none, and the save goes on without.
bool LockWhole(int fd, Held held) {
#ifdef F_OFD_SETLKW
  struct flock lock {};
  lock.l_type = held == Held::exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
#else
  (void)fd;
  (void)held;
  return false;
#endif
}

void Unlock(int fd) {
#ifdef F_OFD_SETLK
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  fcntl(fd, F_OFD_SETLK, &lock);
#else
  (void)fd;
#endif
}

// Whether two open files hold the same `count` bytes and nothing more.
bool SameContents(int a, int b) {
  struct stat one {
  }, two{};
  if (fstat(a, &one) != 0 || fstat(b, &two) != 0 || one.st_size != two.st_size) return false;
  char left[16384], right[16384];
  for (off_t at = 0; at < one.st_size;) {
    const ssize_t got = pread(a, left, sizeof left, at);
    if (got <= 0 || pread(b, right, static_cast<size_t>(got), at) != got ||
        std::memcmp(left, right, static_cast<size_t>(got)) != 0) {
      return false;
    }
    at += got;
  }
  return true;
}

enum class Leftover : uint8_t { none, removed, kept };

// A copy of the old contents named `name` in `folder` that an earlier save left (killed
// while it wrote in place, or one whose putting back failed).  One that holds what the
// target `target` holds now is of no more use and is removed; one that differs may hold
// the only copy of an old image, and stays.  Looked at under a shared lock on the target,
// so that no save is writing it in place meanwhile.
Leftover LookAtLeftover(int folder, const char* name, int target) {
  const int kept = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (kept < 0) return errno == ENOENT ? Leftover::none : Leftover::kept;
  struct stat info {};
  Leftover result = Leftover::kept;
  if (fstat(kept, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      SameContents(kept, target) && unlinkat(folder, name, 0) == 0) {
    result = Leftover::removed;
  }
  close(kept);
  return result;
}

// The folder for a copy of the old contents where the target's own folder takes none: one
// that survives a reboot.
int OpenKeptFolder() {
  const int folder = open(kKeptFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0 && InMemory(folder)) {
    close(folder);
    return -1;
  }
  return folder;
}

// Where the new contents of a file written in place go first: an unnamed file in
// `folder`, else one whose name goes at once, since its contents only ever go into the
// target; -1 when the folder takes none.
int OpenNewContents(int folder, char* name) {
  if (folder < 0) return -1;
  int fd = OpenUnnamed(folder, O_RDWR, kPrivate);
  if (fd < 0 && !FolderRefusesNewFiles(errno) && NoUnnamedFiles(errno)) {
    fd = CreateNamed(folder, name, O_RDWR, kPrivate);
    if (fd >= 0) unlinkat(folder, name, 0);
  }
  return fd;
}

// Prepares a save in place of the target open as `target` (`info`): the unnamed file the
// new contents go to first, and where the copy of the old contents will be named.  Both
// go beside the target where its folder takes them (the copy elsewhere when its name
// would be too long), else in the folder that survives a reboot.  A copy that an earlier
// save left and that differs from the target refuses the save.  Nothing is written to the
// target before the finish.
SaveOpen PrepareInPlace(SaveFile* save, const struct stat& info, int* fd) {
  save->copy_name = KeptNameBeside(save->name);
  char* elsewhere = KeptNameElsewhere(info);
  save->temp = static_cast<char*>(Allocate(kTemporaryNameLength + 1));
  if (!save->copy_name || !elsewhere || !save->temp) {
    std::free(elsewhere);
    return SaveOpen::out_of_memory;
  }
  const int kept_folder = OpenKeptFolder();
  LockWhole(save->target, Held::shared);
  const Leftover beside = LookAtLeftover(save->folder, save->copy_name, save->target);
  const Leftover away =
      kept_folder < 0 ? Leftover::none : LookAtLeftover(kept_folder, elsewhere, save->target);
  Unlock(save->target);
  SaveOpen result = SaveOpen::cannot_create;
  if (beside != Leftover::kept && away != Leftover::kept) {
    *fd = OpenNewContents(save->folder, save->temp);
    const bool here = *fd >= 0 && std::strlen(save->copy_name) <= NAME_MAX;
    if (*fd < 0) *fd = OpenNewContents(kept_folder, save->temp);
    if (here) {
      save->copy_folder = save->folder;
    } else if (*fd >= 0 && kept_folder >= 0) {
      std::free(save->copy_name);
      save->copy_name = elsewhere;
      elsewhere = nullptr;
      save->copy_folder = kept_folder;
    }
    if (save->copy_folder >= 0) {
      save->copy = OpenUnnamed(save->copy_folder, O_RDWR, kPrivate);
      save->in_place = true;
      result = SaveOpen::opened;
    } else {
      CloseIfOpen(*fd);
      *fd = -1;
    }
  }
  if (kept_folder >= 0 && save->copy_folder != kept_folder) close(kept_folder);
  std::free(elsewhere);
  return result;
}

// An existing regular file `info` written in place: the new contents go to an unnamed
// file first, and at the finish over the old contents, which are copied first.  A file we
// may not read cannot be copied, and is refused.
SaveOpen OpenInPlace(SaveFile* save, const struct stat& info, int* fd) {
  save->target = openat(save->folder, save->name, O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (save->target < 0) return SaveOpen::cannot_create;
  struct stat now {};
  if (fstat(save->target, &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(now, info)) {
    return SaveOpen::cannot_create;
  }
  *fd = -1;
  return PrepareInPlace(save, now, fd);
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
// its extended attributes, access control lists included, and its mode, in that order,
// since a change of owner clears the set-ID bits and an access control list sets the group
// bits.  The set-ID bits then go as they go when the saver overwrites a file: the first
// write clears them unless the saver may keep them (CAP_FSETID).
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
  return fchmod(to, info.st_mode & kModeBits) == 0 ? Carried::all : Carried::failed;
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
  switch (CreateTemporary(save, kPrivate, fd)) {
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

// A regular file the walk reached (`reached.object`), or none yet, in the save's folder.
// A new file is a temporary file linked or renamed to its name at the commit; an existing
// one is replaced, or written in place, by OpenReplacement.  An existing file must be one
// we may write, and may write into: opening it to look changes nothing, no truncation, no
// write.
SaveOpen OpenInFolder(SaveFile* save, const Reached& reached, int* fd) {
  // An append-only folder takes a new file, linked straight to its name; an existing one
  // there could not be replaced.
  save->append_only = FolderIsAppendOnly(save->folder);
  save->sync = true;
  if (reached.object < 0) {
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
  struct stat folder {};
  if (fstat(save->folder, &folder) != 0 || !MayWriteInto(folder, reached.info)) {
    return SaveOpen::cannot_create;
  }
  const int old =
      openat(save->folder, save->name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (old < 0) return SaveOpen::cannot_create;
  struct stat info {};
  SaveOpen result = SaveOpen::cannot_create;
  if (fstat(old, &info) == 0 && S_ISREG(info.st_mode) && SameFile(info, reached.info) &&
      !save->append_only) {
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
  Reached reached;
  SaveOpen result = WalkPath(path, &reached);
  if (result != SaveOpen::opened) return result;
  struct stat expected {};
  if (reached.expected >= 0 && fstat(reached.expected, &expected) != 0) {
    result = SaveOpen::cannot_create;
  } else if (reached.expected >= 0 && !S_ISREG(expected.st_mode)) {
    // Reached through a magic link: a pipe, a socket, a device, with no name of its own.
    close(reached.folder);
    reached.folder = -1;
    CloseIfOpen(reached.object);
    reached.object = reached.expected;
    reached.info = expected;
    reached.expected = -1;
    result = OpenDeviceOrFifo(reached, fd);
  } else if (reached.expected >= 0 && (reached.object < 0 || !SameFile(reached.info, expected))) {
    // A file that only a magic link reaches (one held open by another process after its
    // removal) has no folder to put a replacement in.
    result = SaveOpen::cannot_create;
  } else if (reached.object >= 0 && S_ISDIR(reached.info.st_mode)) {
    result = SaveOpen::cannot_create;
  } else if (reached.object >= 0 && !S_ISREG(reached.info.st_mode)) {
    result = OpenDeviceOrFifo(reached, fd);
  } else {
    save->name = reached.name;
    reached.name = nullptr;
    KeepFolder(save, reached.folder);
    reached.folder = -1;
    result = OpenInFolder(save, reached, fd);
  }
  ForgetReached(&reached);
  return result;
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
  CloseIfOpen(save->copy);
  CloseIfOpen(save->target);
  if (save->copy_folder >= 0 && save->copy_folder != save->folder) close(save->copy_folder);
  CloseIfOpen(save->folder);
  std::free(save->name);
  std::free(save->temp);
  std::free(save->copy_name);
  std::free(save);
}

// Pushes the stream's buffer to the file and a regular file to the disk.  The new contents
// of a file written in place need not be on disk yet: the target they go into is synced.
bool FlushToDisk(SaveFile* save) {
  if (std::fflush(save->stream) != 0) return false;
  if (!save->sync || save->in_place) return true;
  return Sync(save->fd);
}

// ---- writing in place ------------------------------------------------------------------

// The signals that must not end the process while a target is overwritten, held off on
// the writing thread for that time: a file-size limit then fails the write with EFBIG
// instead of killing a host that leaves SIGXFSZ at its default, and the usual stop signals
// take effect once the target is whole again.
sigset_t HoldSignals() {
  sigset_t held, previous;
  sigemptyset(&held);
  for (int signal : {SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  return previous;
}

// Lets the signals held off by HoldSignals in again.  A SIGXFSZ that a file-size limit
// raised meanwhile has done its work (the write failed with EFBIG and was handled), so it
// is taken away rather than let kill a host that leaves it at its default; the stop
// signals take effect now.
void ReleaseSignals(const sigset_t& previous) {
  sigset_t pending;
  if (!sigismember(&previous, SIGXFSZ) && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGXFSZ)) {
    sigset_t limit;
    sigemptyset(&limit);
    sigaddset(&limit, SIGXFSZ);
    const timespec now{0, 0};
    sigtimedwait(&limit, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The copy of the old contents (`count` bytes of the target), named and on disk before a
// byte of the target changes: in the unnamed file made at the open, linked to its name,
// else under a temporary name that is then linked to it.  The name is only given to a
// complete copy, and one taken already (a copy of an earlier save) is never replaced.
bool MakeKeptCopy(SaveFile* save, uint64_t count) {
  char temp[kTemporaryNameLength + 1] = {};
  int copy = save->copy;
  if (copy < 0) copy = CreateNamed(save->copy_folder, temp, O_RDWR, kPrivate);
  if (copy < 0) return false;
  bool made = CloneOrCopy(save->target, copy, count) && fdatasync(copy) == 0;
  if (made && save->copy >= 0) {
    made = LinkUnnamed(copy, save->copy_folder, save->copy_name);
  } else if (made) {
    made = linkat(save->copy_folder, temp, save->copy_folder, save->copy_name, 0) == 0;
  }
  if (*temp) unlinkat(save->copy_folder, temp, 0);
  // The copy's name is on disk too, where the folder can be flushed.
  if (made && (save->copy_folder != save->folder || save->folder_sync)) {
    made = Sync(save->copy_folder);
  }
  if (!made && save->copy < 0) close(copy);
  if (made) save->copy = copy;
  return made;
}

// Puts the old contents back into the target from the copy and syncs it.
bool WriteBack(const SaveFile* save, uint64_t old_size) {
  if (InPlaceWriteBackFails()) return false;
  return CloneOrCopy(save->copy, save->target, old_size) && Sync(save->target);
}

// The new contents (`fd`, `written` bytes) over the target, cut to their length and synced.
bool Overwrite(const SaveFile* save) {
  const uint64_t fails_after = InPlaceWriteFailsAfter();
  if (fails_after) {
    CopyBytes(save->fd, save->target, fails_after < save->written ? fails_after : save->written);
    return false;
  }
  return CopyBytes(save->fd, save->target, save->written) &&
         ftruncate(save->target, static_cast<off_t>(save->written)) == 0 && Sync(save->target);
}

// Writes the complete new contents over the target, under an exclusive lock on it: first
// the named copy of the old contents, then the overwrite; a failure puts the old contents
// back.  The copy goes once the target holds either whole and on disk, and stays when the
// putting back fails too.
bool WriteInPlace(SaveFile* save) {
  const sigset_t previous = HoldSignals();
  const bool locked = LockWhole(save->target, Held::exclusive);
  struct stat now {};
  bool done = false;
  if (fstat(save->target, &now) == 0 && MakeKeptCopy(save, static_cast<uint64_t>(now.st_size))) {
    done = Overwrite(save);
    if (done || WriteBack(save, static_cast<uint64_t>(now.st_size))) {
      unlinkat(save->copy_folder, save->copy_name, 0);
      if (save->copy_folder != save->folder || save->folder_sync) Sync(save->copy_folder);
    }
  }
  if (locked) Unlock(save->target);
  ReleaseSignals(previous);
  return done;
}

// Makes the complete, synced file the target.  An unnamed file is linked straight to the
// name of a new target, else under a temporary name that is then renamed over the target.
// A failure leaves the temporary name, if any, for Abandon.
bool Commit(SaveFile* save) {
  if (save->in_place) return WriteInPlace(save);
  if (!save->temp) return true;
  if (save->unnamed && save->new_name && LinkUnnamed(save->fd, save->folder, save->name)) {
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

// Undoes what the save did: removes the temporary name (an unnamed file goes with its
// descriptor).  A target written in place is untouched until its commit, which puts back
// what it changed itself.
void Abandon(SaveFile* save) {
  if (save->temp_named) {
    unlinkat(save->folder, save->temp, 0);
    save->temp_named = false;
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

void TemporaryNameOwner(char* host, uint64_t* process) {
  *process = static_cast<uint64_t>(getpid());
  utsname names{};
  host[0] = '\0';
  if (uname(&names) == 0) {
    const size_t length = strnlen(names.nodename, kTemporaryHostLength);
    std::memcpy(host, names.nodename, length);
    host[length] = '\0';
  }
}

SaveOpen OpenSaveFile(const char* path, SaveFile** save) {
  *save = nullptr;
  // The walk takes a name at a time, but a path the system would refuse is refused too.
  if (!path || !*path || std::strlen(path) >= PATH_MAX) return SaveOpen::cannot_create;
  auto* opening = static_cast<SaveFile*>(Allocate(sizeof(SaveFile)));
  if (!opening) return SaveOpen::out_of_memory;
  *opening = SaveFile{};
  opening->fd = -1;
  opening->copy = -1;
  opening->folder = -1;
  opening->target = -1;
  opening->copy_folder = -1;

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
    // An unnamed file is linked through the open file, and a target written in place is
    // written from it.
    keep = keep && Commit(save);
    if (!keep) Abandon(save);
    // What is kept is on disk by now: the close cannot lose it.
    CloseFile(save);
  }
  FreeSave(save);
  return keep;
}

char* KeptCopyOf(const char* path) {
  if (!path || !*path || NamedDescriptor(path) >= 0) return nullptr;
  Reached reached;
  if (WalkPath(path, &reached) != SaveOpen::opened || reached.object < 0 ||
      !S_ISREG(reached.info.st_mode)) {
    ForgetReached(&reached);
    return nullptr;
  }
  char* found = nullptr;
  char* beside = KeptNameBeside(reached.name);
  char* elsewhere = KeptNameElsewhere(reached.info);
  const int kept_folder = OpenKeptFolder();
  struct stat info {};
  char folder_name[PATH_MAX + 1] = {};
  if (beside && fstatat(reached.folder, beside, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // The folder's name as the system knows it now, else the folder part of the path.
    char proc_name[32];
    ProcName(reached.folder, proc_name);
    const ssize_t length = readlink(proc_name, folder_name, PATH_MAX);
    if (length > 0) {
      folder_name[length] = '\0';
    } else {
      const char* slash = std::strrchr(path, '/');
      const size_t part = slash ? static_cast<size_t>(slash - path) : 1;
      std::memcpy(folder_name, slash ? path : ".", part < PATH_MAX ? part : PATH_MAX);
    }
    char* folder_slash = JoinText(folder_name, std::strlen(folder_name), "/");
    if (folder_slash) found = JoinText(folder_slash, std::strlen(folder_slash), beside);
    std::free(folder_slash);
  } else if (elsewhere && kept_folder >= 0 &&
             fstatat(kept_folder, elsewhere, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    found = JoinText(kKeptFolder, std::strlen(kKeptFolder), "/");
    char* full = found ? JoinText(found, std::strlen(found), elsewhere) : nullptr;
    std::free(found);
    found = full;
  }
  CloseIfOpen(kept_folder);
  std::free(beside);
  std::free(elsewhere);
  ForgetReached(&reached);
  return found;
}

}  // namespace kvt
