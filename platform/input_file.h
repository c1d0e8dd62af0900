// input_file.h: opening a file to read it, without waiting on what is not a file.
//
// Only a regular file is read.  The name is opened without blocking, so a FIFO without a
// writer (or a device that would wait) is looked at and refused at once instead of
// stalling the caller; a folder, which some systems let one open, is refused the same
// way.  The stream is closed on exec and not inherited by child processes.
#ifndef KVTPNG32_PLATFORM_INPUT_FILE_H
#define KVTPNG32_PLATFORM_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kvt {

enum class InputOpen : uint8_t {
  opened,
  cannot_open,  // the name cannot be opened for reading; errno says why
  not_regular,  // it names a folder, a FIFO, a device or a socket
};

// Opens `path` for reading in binary mode.  On `opened`, *stream is the caller's, to be
// closed with fclose; otherwise it is null and nothing is held.
InputOpen OpenInputFile(const char* path, FILE** stream);

// Reads up to `bytes` bytes of the file open as `stream` from `offset` into `buffer`, as
// several threads may at once: the offset is given with each read, and the stream's own
// buffer is neither read nor changed.  Returns the bytes read: fewer at the end of the
// file, or where the system fails the read.  On Windows the file pointer moves, so the
// stream must be positioned (fseek) before it reads again.
size_t ReadInputAt(FILE* stream, uint64_t offset, void* buffer, size_t bytes);

}  // namespace kvt

#endif
