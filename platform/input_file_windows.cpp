// Opening an input file on Windows.  There are no FIFOs to wait on; a device or a pipe
// opens at once and is refused by its type.
#include <sys/stat.h>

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

}  // namespace kvt
