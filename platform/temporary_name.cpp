// The save's temporary names, from the host, the process, the platform's entropy and a
// counter.
#include "temporary_name.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kvt {
namespace {

constexpr char kPrefix[] = ".kvtpng32-";
constexpr char kSuffix[] = ".tmp";
constexpr size_t kRandomChars = 12;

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

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// This host's part of a name: the host name cut and with its odd characters replaced.
void HostPart(char (&host)[kTemporaryHostLength + 1], uint64_t* process) {
  char raw[kTemporaryHostLength + 1] = {};
  TemporaryNameOwner(raw, process);
  size_t i = 0;
  for (; i < kTemporaryHostLength && raw[i]; ++i) host[i] = IsHostChar(raw[i]) ? raw[i] : '_';
  host[i] = '\0';
}

}  // namespace

void WriteTemporaryName(char* name) {
  char host[kTemporaryHostLength + 1];
  uint64_t process = 0;
  HostPart(host, &process);
  char random[kRandomChars + 1];
  WriteRandomChars(random);
  random[kRandomChars] = '\0';
  std::snprintf(name, kTemporaryNameLength + 1, "%s%s-%llu-%s%s", kPrefix, host,
                static_cast<unsigned long long>(process), random, kSuffix);
}

bool ParseTemporaryName(const char* name, uint64_t* process) {
  const size_t length = std::strlen(name);
  const size_t prefix = sizeof kPrefix - 1;
  const size_t suffix = sizeof kSuffix - 1;
  if (length < prefix + 1 + kRandomChars + suffix || std::strncmp(name, kPrefix, prefix) != 0 ||
      std::strcmp(name + length - suffix, kSuffix) != 0) {
    return false;
  }
  // From the end: the random letters, and before them "-<digits>-".
  const size_t random_at = length - suffix - kRandomChars;
  if (name[random_at - 1] != '-') return false;
  size_t digits_at = random_at - 1;
  while (digits_at > prefix && name[digits_at - 1] >= '0' && name[digits_at - 1] <= '9') {
    --digits_at;
  }
  if (digits_at == random_at - 1 || digits_at <= prefix || name[digits_at - 1] != '-') return false;
  uint64_t id = 0;
  for (size_t i = digits_at; i < random_at - 1; ++i) {
    if (id > UINT64_MAX / 10 - 1) return false;
    id = id * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  char host[kTemporaryHostLength + 1];
  uint64_t ours = 0;
  HostPart(host, &ours);
  const size_t host_length = digits_at - 1 - prefix;
  if (host_length != std::strlen(host) || std::strncmp(name + prefix, host, host_length) != 0) {
    return false;
  }
  *process = id;
  return true;
}

}  // namespace kvt
