// Opening an input file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "input_file.h"

namespace kvt {

InputOpen OpenInputFile(const char* path, FILE** stream) {
  *stream = nullptr;
  // O_NONBLOCK only for the open: a FIFO's open would otherwise wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return InputOpen::cannot_open;
  struct stat info {};
  // Asking the descriptor rather than the path judges the very file that was opened, even if the
  // name now points elsewhere.
  if (fstat(fd, &info) != 0) {
    // close may overwrite errno, which the caller reads to learn why the open failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return InputOpen::cannot_open;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return InputOpen::not_regular;
  }
  const int flags = fcntl(fd, F_GETFL);
  // fdopen comes last because the stream owns the descriptor once it succeeds; on any failure here
  // the descriptor must still be closed by hand, and *stream is null.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(*stream = fdopen(fd, "rb"))) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return InputOpen::cannot_open;
  }
  return InputOpen::opened;
}

size_t ReadInputAt(FILE* stream, uint64_t offset, void* buffer, size_t bytes) {
  const int fd = fileno(stream);
  size_t done = 0;
  while (done < bytes) {
    const uint64_t at = offset + done;
    // A larger offset would turn negative as a signed off_t.
    if (at > static_cast<uint64_t>(INT64_MAX)) break;
    // pread may return less than asked: with 60 of 100 bytes read, the next round asks for 40 at
    // offset + 60.
    const ssize_t got =
        pread(fd, static_cast<char*>(buffer) + done, bytes - done, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace kvt
