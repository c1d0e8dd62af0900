// holdings.h: what the process holds that an operation could leak, read through the
// module's test seams (so only for programs linked against the module's objects).
#ifndef KVTPNG32_TESTS_SUPPORT_HOLDINGS_H
#define KVTPNG32_TESTS_SUPPORT_HOLDINGS_H

#include <cstdint>
#include <ostream>
#include <string>

namespace kvt::test {

struct Holdings {
  int64_t libpng_heap_blocks;  // libpng's and zlib's heap blocks on this thread
  uint64_t global_blocks;      // live global memory blocks in the process
  int descriptors;             // open file descriptors of the process
  bool operator==(const Holdings&) const = default;
};
Holdings Now();

// What changed from `before` to `after`, in words; empty when nothing did.
std::string HoldingsDifference(const Holdings& before, const Holdings& after);

std::ostream& operator<<(std::ostream& out, const Holdings& holdings);

}  // namespace kvt::test

#endif
