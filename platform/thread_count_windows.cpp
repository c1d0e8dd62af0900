// Thread counts on Windows.
#include <windows.h>

#include <cstdlib>

#include "seams.h"
#include "thread_count.h"

namespace kvt {

unsigned ProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process; process &= process - 1) ++count;
  }
  return count > 0 ? count : 1;
}

// A value too long for the buffer on the stack is read again into one of the size the
// first call answered, as often as another thread lengthens it in between.  That memory
// is not the image's: when it cannot be had, the variable counts as unset and the write
// goes on with the processors.
unsigned EnvironmentCount(const char* name, unsigned cap) {
  char small[64];
  DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
  if (length < sizeof small) return CountFromText(small, length, cap);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD size = length;  // what the value needs, its null included
    if (!AllocationMayProceed()) return 0;
    char* value = static_cast<char*>(std::malloc(size));
    if (!value) return 0;
    length = GetEnvironmentVariableA(name, value, size);
    const unsigned count = length < size ? CountFromText(value, length, cap) : 0;
    std::free(value);
    if (length < size) return count;
  }
  return 0;
}

}  // namespace kvt
