// Opening an input file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "input_file.h"

namespace kvt {

InputOpen OpenInputFile(const char* path, FILE** stream) {
  *stream = nullptr;
  // O_NONBLOCK only for the open: a FIFO's open would otherwise wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return InputOpen::cannot_open;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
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
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(*stream = fdopen(fd, "rb"))) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return InputOpen::cannot_open;
  }
  return InputOpen::opened;
}

}  // namespace kvt
