// Opening an input file on Windows.  There are no FIFOs to wait on; a device or a pipe
// opens at once and is refused by its type.
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "input_file.h"

namespace kvt {

InputOpen OpenInputFile(const char* path, FILE** stream) {
  // "N": the runtime's descriptor and its handle are not inherited by child processes.
  *stream = std::fopen(path, "rbN");
  if (!*stream) return InputOpen::cannot_open;
  struct stat info {};
  if (fstat(fileno(*stream), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(*stream);
    *stream = nullptr;
    return InputOpen::not_regular;
  }
  return InputOpen::opened;
}

size_t ReadInputAt(FILE* stream, uint64_t offset, void* buffer, size_t bytes) {
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (file == INVALID_HANDLE_VALUE) return 0;
  size_t done = 0;
  while (done < bytes) {
    // The offset rides with each read, so other threads' reads do not disturb it.
    OVERLAPPED at{};
    const uint64_t from = offset + done;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    constexpr size_t kMostAtOnce = size_t{1} << 30;
    const size_t want = bytes - done < kMostAtOnce ? bytes - done : kMostAtOnce;
    DWORD got = 0;
    if (!ReadFile(file, static_cast<char*>(buffer) + done, static_cast<DWORD>(want), &got, &at) ||
        got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

}  // namespace kvt
