// What the first touch of a new block costs, and what asking for its pages ahead saves:
// the questions behind the read's steady times and its population of the block's rows
// (docs/performance.md, "Steady reads" and "The block's first touch").
//
//   kvtpng32_bench_first_touch [MIB [ROUNDS [PAUSE_MS [BATCH_KIB]]]]
//
// Each round maps MIB MiB (default 48, a 4096² RGB block) as the module's global memory
// maps a large block and writes one byte in every 4 KiB page, in turn: with huge pages
// asked for (MADV_HUGEPAGE); without (MADV_NOHUGEPAGE), each page faulting at its first
// write; and without, each BATCH_KIB KiB (default 256, a batch of the read's rows) first
// populated with MADV_POPULATE_WRITE, as the read does before it stores a batch.  PAUSE_MS
// (default 1500) passes between touches, as between reads of other files.  It prints the
// milliseconds of each touch and of the munmap that then releases the block (as
// GlobalFree releases it), one line for each way.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

enum class Way { huge, faults, populated };

struct Times {
  double touch;    // ms, every page's first write
  double release;  // ms, the munmap of the touched block
};

Times TouchMilliseconds(size_t bytes, Way way, size_t batch) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {-1, -1};
  madvise(memory, bytes, way == Way::huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  auto* bytes_at = static_cast<volatile char*>(memory);
  const auto start = std::chrono::steady_clock::now();
  for (size_t from = 0; from < bytes; from += batch) {
    const size_t to = from + batch < bytes ? from + batch : bytes;
    if (way == Way::populated &&
        madvise(static_cast<char*>(memory) + from, to - from, MADV_POPULATE_WRITE) != 0) {
      munmap(memory, bytes);
      return {-1, -1};
    }
    for (size_t at = from; at < to; at += 4096) bytes_at[at] = 1;
  }
  const auto touched = std::chrono::steady_clock::now();
  munmap(memory, bytes);
  const auto released = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(touched - start).count(),
          std::chrono::duration<double, std::milli>(released - touched).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 48;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const long pause_ms = argc > 3 ? std::atol(argv[3]) : 1500;
  const long batch_kib = argc > 4 ? std::atol(argv[4]) : 256;
  if (mib < 1 || rounds < 1 || pause_ms < 0 || batch_kib < 4 || batch_kib % 4 != 0) {
    std::fprintf(stderr,
                 "usage: kvtpng32_bench_first_touch [MIB [ROUNDS [PAUSE_MS [BATCH_KIB]]]]\n");
    return 2;
  }
  const size_t bytes = static_cast<size_t>(mib) << 20;
  const size_t batch = static_cast<size_t>(batch_kib) << 10;
  const struct {
    const char* name;
    Way way;
  } ways[] = {{"huge pages", Way::huge},
              {"small pages", Way::faults},
              {"small pages, populated a batch at a time", Way::populated}};
  std::vector<Times> times[3];
  for (int round = 0; round < rounds; ++round) {
    for (int w = 0; w < 3; ++w) {
      times[w].push_back(TouchMilliseconds(bytes, ways[w].way, batch));
      usleep(static_cast<useconds_t>(pause_ms * 1000));
    }
  }
  for (int w = 0; w < 3; ++w) {
    std::printf("%s (%ld MiB, batches of %ld KiB):", ways[w].name, mib, batch_kib);
    for (const Times& t : times[w]) std::printf(" %.1f", t.touch);
    std::printf(" ms; released in");
    for (const Times& t : times[w]) std::printf(" %.1f", t.release);
    std::printf(" ms\n");
  }
  return 0;
}
