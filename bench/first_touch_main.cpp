// What the first touch of a new block costs, with and without huge pages: the question
// behind the read's steady times (docs/performance.md, "Steady reads").
//
//   kvtpng32_bench_first_touch [MIB [ROUNDS [PAUSE_MS]]]
//
// Each round maps MIB MiB (default 48, a 4096² RGB block) as the module's global memory
// maps a large block, with huge pages asked for (MADV_HUGEPAGE) and without
// (MADV_NOHUGEPAGE), writes one byte in every 4 KiB page, and unmaps it; PAUSE_MS (default
// 1500) passes between rounds, as between reads of other files.  It prints the
// milliseconds of each touch, one line for each kind of page.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double TouchMilliseconds(size_t bytes, bool huge) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return -1;
  madvise(memory, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  auto* bytes_at = static_cast<volatile char*>(memory);
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < bytes; at += 4096) bytes_at[at] = 1;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  munmap(memory, bytes);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 48;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const long pause_ms = argc > 3 ? std::atol(argv[3]) : 1500;
  if (mib < 1 || rounds < 1 || pause_ms < 0) {
    std::fprintf(stderr, "usage: kvtpng32_bench_first_touch [MIB [ROUNDS [PAUSE_MS]]]\n");
    return 2;
  }
  const size_t bytes = static_cast<size_t>(mib) << 20;
  std::vector<double> huge, small;
  for (int round = 0; round < rounds; ++round) {
    huge.push_back(TouchMilliseconds(bytes, true));
    usleep(static_cast<useconds_t>(pause_ms * 1000));
    small.push_back(TouchMilliseconds(bytes, false));
    usleep(static_cast<useconds_t>(pause_ms * 1000));
  }
  for (const auto& [name, times] :
       {std::pair{"huge pages", &huge}, std::pair{"small pages", &small}}) {
    std::printf("%s (%ld MiB):", name, mib);
    for (double ms : *times) std::printf(" %.1f", ms);
    std::printf(" ms\n");
  }
  return 0;
}
