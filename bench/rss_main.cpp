// Peak resident memory of one read, and of one write, each in a fresh process.
//
//   kvtpng32_bench_rss [SIZE]     makes an 8-bit truecolour photo of SIZE x SIZE pixels
//                                 (8192 by default) and prints one JSON object with the
//                                 block's size and the peak resident set of a process
//                                 that reads it once with the module and once with
//                                 libpng alone.
//   kvtpng32_bench_rss write [SIZE]
//                                 the same photo (4096 by default) read into a block, then
//                                 written with 1, 2, 4, 8 threads and a thread a core
//                                 (KVTPNG32_THREADS unset): the growth of the resident
//                                 set from just before the write to its peak, beyond the
//                                 block that was there already.
//   kvtpng32_bench_rss kinds [SIZE]
//                                 a file of every kind of the corpus (4096 by default),
//                                 each read once by the module in a fresh process, on one
//                                 thread and with a thread a core: the peak resident set
//                                 beyond the block and what was resident before; and the
//                                 module's own file of each kind's block (in parts), read
//                                 with a thread a core ("own").
//
// The child is this program run again (--child), so the peak it reports holds nothing of
// the parent's corpus: only the loaded libraries, the operation and its block.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselines.h"
#include "corpus.h"
#include "kvtpng32.h"
#include "test_files.h"

namespace {

using namespace kvt::bench;

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKib(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      kib = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kib;
}

long CurrentRssKib() {
  return StatusKib("VmRSS");
}

// Resets the resident set's high-water mark to what is resident now (Linux 4.0 on).  A
// child needs it: the mark it starts with is the parent's resident set at the fork, which
// execve keeps.
void ResetPeakRss() {
  if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
}

// The write child: the block read, the high-water mark reset, one write, then
// "before peak block".
int WriteChild(const char* path) {
  HGLOBAL block = PNGReadGraphicFile(path);
  if (!block) return 1;
  const std::string out = std::string(path) + ".written.png";
  ResetPeakRss();
  const long before = CurrentRssKib();
  const bool written = PNGWriteGraphicFile(out.c_str(), block) == 1;
  const long peak = StatusKib("VmHWM");
  std::remove(out.c_str());
  const unsigned long long block_bytes = GlobalSize(block);
  GlobalFree(block);
  if (!written) return 1;
  std::printf("%ld %ld %llu\n", before, peak, block_bytes);
  return 0;
}

// The read child: one read, then the figures on stdout as "before peak block".
int Child(const char* how, const char* path) {
  if (std::strcmp(how, "write") == 0) return WriteChild(path);
  ResetPeakRss();
  const long before = CurrentRssKib();
  unsigned long long block_bytes = 0;
  if (std::strcmp(how, "module") == 0) {
    HGLOBAL block = PNGReadGraphicFile(path);
    if (!block) return 1;
    block_bytes = GlobalSize(block);
    GlobalFree(block);
  } else {
    QueriedHeader header{};
    if (!IdealQuery(path, header)) return 1;
    PixelArea area;
    ShapePixelArea(area, Kind::rgb8, header.width, nullptr);
    block_bytes = area.stride * header.height + 40;
    auto* pixels = static_cast<uint8_t*>(std::calloc(1, area.stride * header.height));
    ShapePixelArea(area, Kind::rgb8, header.width, pixels);
    const bool ok = pixels && IdealRead(path, area);
    std::free(pixels);
    if (!ok) return 1;
  }
  std::printf("%ld %ld %llu\n", before, StatusKib("VmHWM"), block_bytes);
  return 0;
}

struct Figures {
  bool ok;
  long before_kib, peak_kib;
  unsigned long long block_bytes;
};

Figures RunChild(const char* self, const char* how, const std::string& path) {
  int channel[2];
  if (pipe(channel) != 0) Fail("pipe");
  const pid_t child = fork();
  if (child == 0) {
    dup2(channel[1], STDOUT_FILENO);
    close(channel[0]);
    close(channel[1]);
    execl(self, self, "--child", how, path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(channel[1]);
  char text[128] = {};
  const ssize_t got = read(channel[0], text, sizeof text - 1);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  Figures figures{};
  if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text, "%ld %ld %llu", &figures.before_kib, &figures.peak_kib,
                  &figures.block_bytes) != 3) {
    std::fprintf(stderr, "kvtpng32 bench: the %s read failed in the child\n", how);
    return figures;
  }
  figures.ok = true;
  return figures;
}

// The rest of a run's JSON object: its figures, or that it failed.
void PrintRunFigures(const Figures& f) {
  if (!f.ok) {
    std::printf("\"failed\": true}");
    return;
  }
  std::printf("\"rss_before_kib\": %ld, \"peak_rss_kib\": %ld, \"block_bytes\": %llu}",
              f.before_kib, f.peak_kib, f.block_bytes);
}

}  // namespace

int WriteFigures(uint32_t size) {
  const std::string folder = MakeScratchFolder();
  const std::string path = folder + "/rss-write-rgb8-" + std::to_string(size) + ".png";
  kvt::test::WriteFile(path, EncodeWithLibpng(MakeImage(Kind::rgb8, size)));
  std::printf("{\n  \"size\": %u,\n  \"runs\": [", size);
  bool first = true;
  for (const char* threads : {"1", "2", "4", "8", ""}) {
    const kvt::test::ScopedEnvironment variable("KVTPNG32_THREADS", *threads ? threads : nullptr);
    const Figures f = RunChild("/proc/self/exe", "write", path);
    std::printf("%s\n    {\"threads\": \"%s\", ", first ? "" : ",", *threads ? threads : "all");
    first = false;
    PrintRunFigures(f);
  }
  std::printf("\n  ]\n}\n");
  std::remove(path.c_str());
  if (!KeepsScratchFolder()) rmdir(folder.c_str());
  return 0;
}

int KindFigures(uint32_t size) {
  const std::string folder = MakeScratchFolder();
  std::printf("{\n  \"size\": %u,\n  \"runs\": [", size);
  bool first = true;
  for (Kind kind : kAllKinds) {
    const std::string path =
        folder + "/rss-" + KindName(kind) + "-" + std::to_string(size) + ".png";
    kvt::test::WriteFile(path, EncodeWithLibpng(MakeImage(kind, size)));
    for (const char* threads : {"1", ""}) {
      const kvt::test::ScopedEnvironment variable("KVTPNG32_THREADS", *threads ? threads : nullptr);
      const Figures f = RunChild("/proc/self/exe", "module", path);
      std::printf("%s\n    {\"kind\": \"%s\", \"threads\": \"%s\", ", first ? "" : ",",
                  KindName(kind), *threads ? threads : "all");
      first = false;
      PrintRunFigures(f);
    }
    // The module's own file of the block, read part by part on a thread a core.
    const std::string own = folder + "/rss-own-" + KindName(kind) + ".png";
    HGLOBAL block = PNGReadGraphicFile(path.c_str());
    const bool written = block && PNGWriteGraphicFile(own.c_str(), block);
    GlobalFree(block);
    std::printf(",\n    {\"kind\": \"%s\", \"threads\": \"own\", ", KindName(kind));
    PrintRunFigures(written ? RunChild("/proc/self/exe", "module", own) : Figures{});
    std::remove(own.c_str());
    std::remove(path.c_str());
  }
  std::printf("\n  ]\n}\n");
  if (!KeepsScratchFolder()) rmdir(folder.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
  if (argc >= 2 && std::strcmp(argv[1], "kinds") == 0) {
    const uint32_t size =
        argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 4096;
    if (size < 1 || size > 16384) Fail("SIZE must be 1 to 16384");
    return KindFigures(size);
  }
  if (argc >= 2 && std::strcmp(argv[1], "write") == 0) {
    const uint32_t size =
        argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 4096;
    if (size < 1 || size > 16384) Fail("SIZE must be 1 to 16384");
    return WriteFigures(size);
  }
  const uint32_t size = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 8192;
  if (size < 1 || size > 16384) Fail("SIZE must be 1 to 16384");

  const std::string folder = MakeScratchFolder();
  const std::string path = folder + "/rss-rgb8-" + std::to_string(size) + ".png";
  kvt::test::WriteFile(path, EncodeWithLibpng(MakeImage(Kind::rgb8, size)));
  const Figures module = RunChild("/proc/self/exe", "module", path);
  const Figures ideal = RunChild("/proc/self/exe", "ideal", path);
  std::remove(path.c_str());
  if (!KeepsScratchFolder()) rmdir(folder.c_str());

  auto print = [](const char* name, const Figures& f, const char* tail) {
    if (!f.ok) {
      std::printf("  \"%s\": null%s\n", name, tail);
      return;
    }
    std::printf(
        "  \"%s\": {\"rss_before_kib\": %ld, \"peak_rss_kib\": %ld, \"block_bytes\": %llu}%s\n",
        name, f.before_kib, f.peak_kib, f.block_bytes, tail);
  };
  std::printf("{\n  \"size\": %u,\n", size);
  print("module", module, ",");
  print("ideal", ideal, "");
  std::printf("}\n");
  return 0;
}
