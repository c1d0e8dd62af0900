#include "explain.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input_file.h"

namespace kvt::tool {
namespace {

constexpr char kEmptyName[] = "the name is empty";

// The folder a new file of `path` goes into ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// What the folder that a new file of `path` would go into refuses.
std::string FolderFailureReason(const std::string& path) {
  const std::string folder = FolderOf(path);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::strerror(errno);
  }
#ifdef __linux__
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    const bool append_only = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
    close(fd);
    if (append_only) return "the folder is append-only";
  }
#endif
  return "";
}

// Why a write to a descriptor that is not a regular file failed: a pipe or socket with no
// reader left, a device that refuses even a write of nothing.
std::string StreamWriteFailure(int fd, const struct stat& info) {
  if (S_ISSOCK(info.st_mode)) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
      return std::strerror(error);
    }
  }
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    pollfd wait{fd, POLLOUT, 0};
    const bool gone = poll(&wait, 1, 0) > 0 && (wait.revents & (POLLERR | POLLHUP)) != 0;
    return gone ? std::strerror(EPIPE) : "";
  }
  if (S_ISCHR(info.st_mode) && write(fd, "", 0) < 0) return std::strerror(errno);
  return "";
}

// The bytes a file system has left for the caller (the reserve too, for root).
uint64_t RoomLeft(const struct statvfs& fs) {
  const uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return blocks * fs.f_frsize;
}

// A file of `size` bytes past the process's file size limit (a write there fails with
// EFBIG once SIGXFSZ is ignored).
bool PastSizeLimit(uint64_t size) {
  rlimit limit{};
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > limit.rlim_cur;
}

// Why the save of a file `path` failed for want of room.  A replacement needs room for
// the whole new file while the old one stays; a file written in place (where the folder
// takes no new file) at least what it grows by.
std::string FileWriteFailure(const std::string& path, const std::function<uint64_t()>& bytes) {
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  struct statvfs fs {};
  if (statvfs(exists ? path.c_str() : FolderOf(path).c_str(), &fs) != 0) return "";
  const uint64_t left = RoomLeft(fs);
  if (left == 0) return std::strerror(ENOSPC);
  const uint64_t size = bytes();
  if (size == 0) return "";
  if (PastSizeLimit(size)) return std::strerror(EFBIG);
  const std::string folder = FolderOf(path);
  const bool replaced =
      !exists || faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  const uint64_t old = exists ? static_cast<uint64_t>(info.st_size) : 0;
  const uint64_t needed = replaced ? size : size > old ? size - old : 0;
  return left < needed ? std::strerror(ENOSPC) : "";
}

// One pass of libpng over a file.  Lives outside the frame that arms the recovery point,
// so that it keeps its latest values when libpng jumps back.
struct FaultRead {
  FILE* file;
  PngScope scope;
  png_structp png;
  png_infop info;
  png_bytep row;
  char fault[256];  // the first fault, once there is one
};

void NoteFault(FaultRead* read, const char* text) {
  if (!read->fault[0]) std::snprintf(read->fault, sizeof read->fault, "%s", text);
}

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  NoteFault(static_cast<FaultRead*>(png_get_error_ptr(png)), message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// libpng's own stream reader calls every short read "Read Error"; the user is better told
// whether the file ends or the system failed.
void ReadBytes(png_structp png, png_bytep into, size_t bytes) {
  auto* read = static_cast<FaultRead*>(png_get_io_ptr(png));
  if (std::fread(into, 1, bytes, read->file) == bytes) return;
  NoteFault(read, std::ferror(read->file) ? std::strerror(errno) : "the file ends early");
  png_error(png, read->fault);
}

// Reads the file through libpng, a row at a time into one buffer.  No object with a
// destructor lives here: libpng's errors jump out of this frame.
void ReadThrough(FaultRead* read) {
  if (setjmp(png_jmpbuf(read->png))) return;
  png_set_read_fn(read->png, read, ReadBytes);
  png_read_info(read->png, read->info);
  if (read->scope == PngScope::header) return;
  const int passes = png_set_interlace_handling(read->png);
  png_read_update_info(read->png, read->info);
  const size_t bytes = png_get_rowbytes(read->png, read->info);
  read->row = static_cast<png_bytep>(std::malloc(bytes ? bytes : 1));
  if (!read->row) return;
  const png_uint_32 height = png_get_image_height(read->png, read->info);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(read->png, read->row, nullptr);
  }
  png_read_end(read->png, nullptr);
}

}  // namespace

int NamedDescriptor(const std::string& path) {
  static constexpr const char* kStandard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (path == kStandard[fd]) return fd;
  }
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (path.compare(0, length, prefix) != 0 || path.size() == length) continue;
    const std::string digits = path.substr(length);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(digits.c_str());
  }
  return -1;
}

std::string OpenFailureReason(const std::string& path) {
  if (path.empty()) return kEmptyName;
  // As the module opens its inputs: without waiting on a FIFO or a device.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat info {};
  const bool known = fstat(fd, &info) == 0;
  const int error = errno;
  close(fd);
  if (!known) return std::strerror(error);
  if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  return "";
}

std::string CreateFailureReason(const std::string& path) {
  if (path.empty()) return kEmptyName;
  const int named = NamedDescriptor(path);
  if (named >= 0) {
    const int flags = fcntl(named, F_GETFL);
    if (flags < 0) return std::strerror(errno);
    // What writing to a descriptor open for reading only fails with.
    if ((flags & O_ACCMODE) == O_RDONLY) return std::strerror(EBADF);
    return "";
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    // Opened for writing as the save opens it: no truncation, no wait for a FIFO's reader
    // (ENXIO: none right now, which is no reason the save failed).
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != ENXIO) return std::strerror(errno);
    if (fd >= 0) close(fd);
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  } else if (path.back() == '/') {
    return std::strerror(EISDIR);  // what creating "name/" fails with
  }
  return FolderFailureReason(path);
}

std::string WriteFailureReason(const std::string& path, const std::function<uint64_t()>& bytes) {
  struct stat info {};
  const int named = NamedDescriptor(path);
  if (named >= 0) {
    if (fstat(named, &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return StreamWriteFailure(named, info);
    // Written at the descriptor's position, and what was written stays: a file system
    // that the write filled has no room left.
    struct statvfs fs {};
    if (fstatvfs(named, &fs) == 0 && RoomLeft(fs) == 0) return std::strerror(ENOSPC);
    return PastSizeLimit(static_cast<uint64_t>(info.st_size) + 1) ? std::strerror(EFBIG) : "";
  }
  if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return FileWriteFailure(path, bytes);
  if (S_ISDIR(info.st_mode)) return "";
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return S_ISFIFO(info.st_mode) && errno == ENXIO ? std::strerror(EPIPE) : "";
  const std::string reason = StreamWriteFailure(fd, info);
  close(fd);
  return reason;
}

std::string PngFault(const std::string& path, PngScope scope) {
  FaultRead read{};
  read.scope = scope;
  OpenInputFile(path.c_str(), &read.file);
  if (!read.file) return "";
  struct stat info {};
  if (fstat(fileno(read.file), &info) == 0 && info.st_size == 0) {
    std::fclose(read.file);
    return "empty file";
  }
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, OnError, OnWarning);
  read.info = read.png ? png_create_info_struct(read.png) : nullptr;
  if (read.info) ReadThrough(&read);
  png_destroy_read_struct(read.png ? &read.png : nullptr, read.info ? &read.info : nullptr,
                          nullptr);
  std::free(read.row);
  std::fclose(read.file);
  return read.fault;
}

FileKind SniffFile(const std::string& path) {
  FILE* file = nullptr;
  OpenInputFile(path.c_str(), &file);
  if (!file) return FileKind::other;
  unsigned char start[12] = {};
  const size_t got = std::fread(start, 1, sizeof start, file);
  std::fclose(file);
  const auto starts = [&](const char* signature, size_t length, size_t at = 0) {
    return got >= at + length && std::memcmp(start + at, signature, length) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return FileKind::png;
  if (starts("BM", 2)) return FileKind::bmp;
  if (starts("\xff\xd8\xff", 3)) return FileKind::jpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return FileKind::gif;
  // Little- and big-endian TIFF, and BigTIFF.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
    return FileKind::tiff;
  }
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return FileKind::webp;
  return FileKind::other;
}

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::png:
      return "PNG";
    case FileKind::bmp:
      return "BMP";
    case FileKind::jpeg:
      return "JPEG";
    case FileKind::gif:
      return "GIF";
    case FileKind::tiff:
      return "TIFF";
    case FileKind::webp:
      return "WebP";
    case FileKind::other:
      break;
  }
  return "";
}

}  // namespace kvt::tool
