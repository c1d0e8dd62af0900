// memory_pages.h on Linux: MADV_POPULATE_WRITE (Linux 5.14), once per range.  Elsewhere,
// and on a kernel that does not know it, nothing: the first writes fault as before.
#include "memory_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kvt {

#if defined(__linux__)
namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// Cleared for good once the kernel says it does not know the request.
std::atomic<bool> populate_known{true};

}  // namespace

void PreparePagesForWriting(void* begin, size_t bytes) {
  if (bytes == 0 || !populate_known.load(std::memory_order_relaxed)) return;
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(begin) + bytes;
  // Failing pages (none, for a block) are left to fault as before.
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    populate_known.store(false, std::memory_order_relaxed);
  }
}
#else
void PreparePagesForWriting(void*, size_t) {}
#endif

}  // namespace kvt
