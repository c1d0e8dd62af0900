#include "explain.h"

#include <fcntl.h>
#include <png.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// What the folder that a new file of `path` would go into refuses.
std::string FolderFailureReason(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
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

std::string PngFault(const std::string& path, PngScope scope) {
  FaultRead read{};
  read.scope = scope;
  OpenInputFile(path.c_str(), &read.file);
  if (!read.file) return "";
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
  unsigned char start[8] = {};
  const size_t got = std::fread(start, 1, sizeof start, file);
  std::fclose(file);
  if (got == 8 && std::memcmp(start, "\x89PNG\r\n\x1a\n", 8) == 0) return FileKind::png;
  if (got >= 2 && start[0] == 'B' && start[1] == 'M') return FileKind::bmp;
  return FileKind::other;
}

}  // namespace kvt::tool
