// Reading a count, shared by both platforms.
#include "thread_count.h"

#include <cstdint>

namespace kvt {

unsigned CountFromText(const char* text, size_t length, unsigned cap) {
  if (length == 0) return 0;
  // Kept at most `cap`, so that no number of digits overflows it.
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char digit = text[i];
    if (digit < '0' || digit > '9') return 0;
    value = value * 10 + static_cast<unsigned>(digit - '0');
    if (value > cap) value = cap;
  }
  return static_cast<unsigned>(value);
}

}  // namespace kvt
