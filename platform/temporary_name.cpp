// The save's temporary names, from the platform's entropy and a counter.
#include "temporary_name.h"

#include <atomic>
#include <cstring>

namespace kvt {
namespace {

constexpr char kPrefix[] = ".kvtpng32-";
constexpr char kSuffix[] = ".tmp";
constexpr size_t kRandomChars = 12;
static_assert(sizeof kPrefix - 1 + kRandomChars + sizeof kSuffix - 1 == kTemporaryNameLength);

// A fresh 64-bit value.  Uniqueness comes from the exclusive create, not from here; this
// only makes clashes rare.
uint64_t NextNameSeed() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = TemporaryNameEntropy() ^
               (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
  // splitmix64 finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void WriteRandomChars(char* out) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr uint64_t kLetters = sizeof kAlphabet - 1;
  uint64_t seed = NextNameSeed();
  for (size_t i = 0; i < kRandomChars; ++i) {
    out[i] = kAlphabet[seed % kLetters];
    seed /= kLetters;
    if (seed == 0) seed = NextNameSeed();
  }
}

}  // namespace

void WriteTemporaryName(char* name) {
  std::memcpy(name, kPrefix, sizeof kPrefix - 1);
  WriteRandomChars(name + sizeof kPrefix - 1);
  std::memcpy(name + sizeof kPrefix - 1 + kRandomChars, kSuffix, sizeof kSuffix);
}

}  // namespace kvt
