// Saving a file on POSIX systems: a temporary file beside the target, renamed over it.
//
// Every name is held on the heap at its full length.  The records come from malloc behind
// the allocation seam, so a test can fail each of them in turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "save_file.h"
#include "seams.h"

namespace kvt {

struct SaveFile {
  FILE* stream;
  char* target;  // the file that is saved: the name given, with symbolic links followed
  char* temp;    // the temporary file; null when the target is written in place
  bool regular;  // the file written is a regular file (fsync applies; it may be removed)
};

namespace {

// Linux's own limit on links followed in one lookup.
constexpr int kMostLinksFollowed = 40;
// Temporary names are random; a clash is retried with a new name this many times.
constexpr int kTemporaryNameTries = 64;
constexpr char kTemporaryPrefix[] = ".kvtpng32-";
constexpr size_t kTemporaryRandomChars = 12;
constexpr char kTemporarySuffix[] = ".tmp";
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

// The text of the symbolic link `name`, whose lstat size is `size_hint`; null when it
// cannot be read or memory runs out (`*out_of_memory` tells which).  The size is only a
// hint (some file systems report 0), so the buffer grows until the text fits.
char* ReadLinkText(const char* name, off_t size_hint, bool* out_of_memory) {
  size_t capacity = size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 256;
  for (;;) {
    auto* text = static_cast<char*>(Allocate(capacity));
    if (!text) {
      *out_of_memory = true;
      return nullptr;
    }
    const ssize_t length = readlink(name, text, capacity);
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

// Follows symbolic links from `path` to the file they lead to.  On `opened`, *target is
// that file's name (new string), and *exists and *info tell whether it exists and what it
// is.  A dangling link leads to the name it holds, so the save creates that file.
SaveOpen FollowLinks(const char* path, char** target, bool* exists, struct stat* info) {
  char* name = JoinText(path, std::strlen(path), nullptr);
  if (!name) return SaveOpen::out_of_memory;
  for (int links = 0; links <= kMostLinksFollowed; ++links) {
    if (lstat(name, info) != 0) {
      if (errno != ENOENT) break;
      *exists = false;
      *target = name;
      return SaveOpen::opened;
    }
    if (!S_ISLNK(info->st_mode)) {
      *exists = true;
      *target = name;
      return SaveOpen::opened;
    }
    bool out_of_memory = false;
    char* link = ReadLinkText(name, info->st_size, &out_of_memory);
    if (!link) {
      std::free(name);
      return out_of_memory ? SaveOpen::out_of_memory : SaveOpen::cannot_create;
    }
    // A relative link is relative to the folder that holds the link.
    char* next = link[0] == '/' ? JoinText(link, std::strlen(link), nullptr)
                                : JoinText(name, FolderLength(name), link);
    std::free(link);
    std::free(name);
    if (!next) return SaveOpen::out_of_memory;
    name = next;
  }
  std::free(name);
  return SaveOpen::cannot_create;
}

// A fresh 64-bit value for a temporary name.  Uniqueness comes from O_EXCL, not from
// here; this only makes clashes rare.
uint64_t NextNameSeed() {
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  uint64_t x = static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(getpid()) << 40) ^
               (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
  // splitmix64 finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void WriteRandomChars(char* out) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t seed = NextNameSeed();
  for (size_t i = 0; i < kTemporaryRandomChars; ++i) {
    out[i] = kAlphabet[seed % (sizeof kAlphabet - 1)];
    seed /= sizeof kAlphabet - 1;
    if (seed == 0) seed = NextNameSeed();
  }
}

// The errors for which a temporary file cannot be made but the target itself may still be
// writable: the folder forbids new files, or the temporary name is too long.  Others (a
// full disk, no inodes, a read-only file system) would fail the target too or are reasons
// not to truncate it.
bool FolderRefusesNewFiles(int error) {
  return error == EACCES || error == EPERM || error == ENAMETOOLONG;
}

enum class TemporaryResult : uint8_t { created, refused, failed, out_of_memory };

// Creates the temporary file exclusively in the folder of `save->target`, with `mode`.
TemporaryResult CreateTemporary(SaveFile* save, mode_t mode, int* fd) {
  const size_t folder = FolderLength(save->target);
  const size_t prefix = sizeof kTemporaryPrefix - 1;
  const size_t suffix = sizeof kTemporarySuffix - 1;
  save->temp = static_cast<char*>(Allocate(folder + prefix + kTemporaryRandomChars + suffix + 1));
  if (!save->temp) return TemporaryResult::out_of_memory;
  // <folder>.kvtpng32-<random>.tmp, the random part rewritten on every try
  char* random = save->temp + folder + prefix;
  std::memcpy(save->temp, save->target, folder);
  std::memcpy(save->temp + folder, kTemporaryPrefix, prefix);
  std::memcpy(random + kTemporaryRandomChars, kTemporarySuffix, suffix + 1);
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteRandomChars(random);
    *fd = open(save->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (*fd >= 0) return TemporaryResult::created;
    if (errno != EEXIST) break;
  }
  const bool refused = FolderRefusesNewFiles(errno);
  std::free(save->temp);
  save->temp = nullptr;
  return refused ? TemporaryResult::refused : TemporaryResult::failed;
}

// True when `target` exists as a regular file that we may open for writing; its mode goes
// to *mode.  Opening it changes nothing: no truncation, no write.
bool RegularTargetIsWritable(const char* target, mode_t* mode) {
  const int fd = open(target, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  *mode = info.st_mode;
  return regular;
}

// A device or FIFO: opened for writing as it stands.  A FIFO's open waits for a reader,
// as a "wb" open of it would.
SaveOpen OpenDeviceOrFifo(SaveFile* save, int* fd) {
  *fd = open(save->target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0) return SaveOpen::cannot_create;
  struct stat info {};
  // It must not have turned into a regular file since we looked: that one would need
  // truncating, or better a temporary file.
  if (fstat(*fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    close(*fd);
    return SaveOpen::cannot_create;
  }
  save->regular = false;
  return SaveOpen::opened;
}

// A regular file, or none yet: a temporary file where the folder allows one, else the
// target itself, truncated.
SaveOpen OpenRegularTarget(SaveFile* save, bool exists, int* fd) {
  mode_t old_mode = 0;
  if (exists && !RegularTargetIsWritable(save->target, &old_mode)) return SaveOpen::cannot_create;
  save->regular = true;
  // A replacement starts private and takes the old file's permission bits before any byte
  // is written; a new file gets the ordinary ones.
  switch (CreateTemporary(save, exists ? S_IRUSR | S_IWUSR : kNewFileMode, fd)) {
    case TemporaryResult::created:
      if (exists && fchmod(*fd, old_mode & kPermissionBits) != 0) {
        close(*fd);
        unlink(save->temp);
        return SaveOpen::cannot_create;
      }
      return SaveOpen::opened;
    case TemporaryResult::refused:
      *fd = open(save->target, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, kNewFileMode);
      return *fd >= 0 ? SaveOpen::opened : SaveOpen::cannot_create;
    case TemporaryResult::failed:
      return SaveOpen::cannot_create;
    case TemporaryResult::out_of_memory:
      break;
  }
  return SaveOpen::out_of_memory;
}

void FreeSave(SaveFile* save) {
  std::free(save->target);
  std::free(save->temp);
  std::free(save);
}

// Makes a rename durable: the folder's entry is on disk too.  A failure here cannot undo
// the rename, so it is not reported.
void SyncFolderOf(char* temp) {
  const size_t folder = FolderLength(temp);
  if (folder == 0) {
    temp[0] = '.';
    temp[1] = '\0';
  } else {
    temp[folder] = '\0';  // the temporary name is no longer needed
  }
  const int fd = open(temp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

SaveOpen OpenSaveFile(const char* path, SaveFile** save) {
  *save = nullptr;
  if (!path || !*path) return SaveOpen::cannot_create;
  auto* opening = static_cast<SaveFile*>(Allocate(sizeof(SaveFile)));
  if (!opening) return SaveOpen::out_of_memory;
  *opening = SaveFile{};

  bool exists = false;
  struct stat info {};
  SaveOpen result = FollowLinks(path, &opening->target, &exists, &info);
  int fd = -1;
  if (result == SaveOpen::opened) {
    if (exists && S_ISDIR(info.st_mode)) {
      result = SaveOpen::cannot_create;
    } else if (exists && !S_ISREG(info.st_mode)) {
      result = OpenDeviceOrFifo(opening, &fd);
    } else {
      result = OpenRegularTarget(opening, exists, &fd);
    }
  }
  if (result == SaveOpen::opened) {
    opening->stream = fdopen(fd, "wb");
    if (!opening->stream) {
      close(fd);
      AbandonSaveFile(opening);
      return SaveOpen::out_of_memory;
    }
    *save = opening;
    return result;
  }
  FreeSave(opening);
  return result;
}

FILE* SaveFileStream(const SaveFile* save) {
  return save->stream;
}

bool FlushSaveFile(SaveFile* save) {
  if (std::fflush(save->stream) != 0) return false;
  return !save->regular || fsync(fileno(save->stream)) == 0;
}

bool CommitSaveFile(SaveFile* save) {
  bool committed = true;
  if (save->temp) {
    committed = rename(save->temp, save->target) == 0;
    if (committed) {
      SyncFolderOf(save->temp);
    } else {
      unlink(save->temp);
    }
  }
  FreeSave(save);
  return committed;
}

void AbandonSaveFile(SaveFile* save) {
  if (save->temp) {
    unlink(save->temp);
  } else if (save->regular) {
    unlink(save->target);
  }
  FreeSave(save);
}

}  // namespace kvt
