// Corpus maker and stand-in converter for the `convert -j N` throughput figures.
//
//   kvtpng32_bench_convert make DIR COUNT SIZE
//       writes COUNT photo-like files of SIZE x SIZE pixels into DIR, the kinds in turn
//       (every kind of the benchmark corpus), and lists their paths on stdout.
//   kvtpng32_bench_convert run N OUTDIR FILE...
//       converts every PNG file to a BMP file in OUTDIR with N threads, each taking the
//       next file as it finishes one, as a PNG-to-BMP conversion with the module's
//       exports does (read, then the block after a BITMAPFILEHEADER); prints the
//       seconds taken.  Exit status 1 when any file failed.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "kvtpng32.h"
#include "test_files.h"

namespace {

using namespace kvt::bench;

bool SaveAsBmp(HGLOBAL block, const std::string& path) {
  const SIZE_T bytes = GlobalSize(block);
  const auto* dib = static_cast<const uint8_t*>(GlobalLock(block));
  if (!dib) return false;
  BITMAPINFOHEADER header;
  std::memcpy(&header, dib, sizeof header);
  BITMAPFILEHEADER file_header{};
  file_header.bfType = 0x4D42;  // "BM"
  file_header.bfSize = static_cast<DWORD>(sizeof file_header + bytes);
  file_header.bfOffBits =
      static_cast<DWORD>(sizeof file_header + header.biSize + 4 * header.biClrUsed);
  FILE* file = std::fopen(path.c_str(), "wb");
  bool ok = file && std::fwrite(&file_header, sizeof file_header, 1, file) == 1 &&
            std::fwrite(dib, 1, bytes, file) == bytes;
  if (file) ok = std::fclose(file) == 0 && ok;
  GlobalUnlock(block);
  return ok;
}

std::string BmpName(const std::string& out_folder, const std::string& png) {
  std::string base = png.substr(png.find_last_of('/') + 1);
  if (base.size() > 4) base.resize(base.size() - 4);
  return out_folder + "/" + base + ".bmp";
}

int Run(unsigned threads, const std::string& out_folder, std::vector<std::string> files) {
  std::atomic<size_t> next{0};
  std::atomic<unsigned> failed{0};
  auto worker = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      HGLOBAL block = PNGReadGraphicFile(files[i].c_str());
      if (!block || !SaveAsBmp(block, BmpName(out_folder, files[i]))) ++failed;
      if (block) GlobalFree(block);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& thread : pool) thread.join();
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", taken.count());
  return failed ? 1 : 0;
}

int Make(const std::string& folder, unsigned count, uint32_t size) {
  mkdir(folder.c_str(), 0755);
  for (unsigned i = 0; i < count; ++i) {
    const Kind kind = kAllKinds[i % std::size(kAllKinds)];
    const std::string path = folder + "/" + std::to_string(i) + "-" + KindName(kind) + ".png";
    kvt::test::WriteFile(path, EncodeWithLibpng(MakeImage(kind, size)));
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
    return Make(argv[2], static_cast<unsigned>(std::atoi(argv[3])),
                static_cast<uint32_t>(std::atoi(argv[4])));
  }
  if (argc >= 4 && std::strcmp(argv[1], "run") == 0) {
    const int threads = std::atoi(argv[2]);
    if (threads < 1) Fail("N must be at least 1");
    return Run(static_cast<unsigned>(threads), argv[3],
               std::vector<std::string>(argv + 4, argv + argc));
  }
  std::fprintf(stderr,
               "usage: kvtpng32_bench_convert make DIR COUNT SIZE\n"
               "       kvtpng32_bench_convert run N OUTDIR FILE...\n");
  return 2;
}
