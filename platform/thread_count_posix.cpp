// Thread counts on POSIX systems.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "thread_count.h"

namespace kvt {

unsigned ProcessorCount() {
#ifdef __linux__
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  // Reached off Linux or when the affinity call fails, as it does if the kernel's mask outgrows
  // cpu_set_t; sysconf's -1 on error becomes 1.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

unsigned EnvironmentCount(const char* name, unsigned cap) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset name, which strlen must not receive.
  return value ? CountFromText(value, std::strlen(value), cap) : 0;
}

}  // namespace kvt
