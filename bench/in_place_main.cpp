// The cost of a save written in place against a replacement, on a 16-megapixel photo.
//
//   kvtpng32_bench_in_place [FOLDER] [COUNT]
//
// Saves the photo (rgb8, 4096 x 4096) COUNT times (default 5) over a file of its own, once
// replaced and once written in place (the file has a second name), into FOLDER (default:
// the current folder, so that a real disk and its syncs are timed), and prints the
// median and the fastest time of each.  A benchmark, not a test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "kvtpng32.h"

namespace {

// The photo as a bottom-up 24-bit DIB block.
HGLOBAL PhotoBlock(uint32_t size) {
  const kvt::bench::Image image = kvt::bench::MakeImage(kvt::bench::Kind::rgb8, size);
  const size_t stride = (size * 3 + 3) / 4 * 4;
  HGLOBAL block =
      GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(BITMAPINFOHEADER) + stride * size);
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = static_cast<LONG>(size);
  header.biHeight = static_cast<LONG>(size);
  header.biPlanes = 1;
  header.biBitCount = 24;
  std::memcpy(bytes, &header, sizeof header);
  for (uint32_t y = 0; y < size; ++y) {
    const uint8_t* from = image.pixels.data() + y * image.row_bytes;
    uint8_t* to = bytes + sizeof header + (size - 1 - y) * stride;
    for (uint32_t x = 0; x < size; ++x) {
      to[3 * x] = from[3 * x + 2];  // DIB rows are blue, green, red
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  GlobalUnlock(block);
  return block;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void Time(const char* label, const std::string& path, HGLOBAL block, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!PNGWriteGraphicFile(path.c_str(), block)) {
      std::fprintf(stderr, "%s: the save failed, code %u\n", label, PNGGetLastError());
      std::exit(1);
    }
    times.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  std::printf("%-12s median %.3f s, fastest %.3f s over %d saves\n", label, times[times.size() / 2],
              times.front(), count);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  HGLOBAL block = PhotoBlock(4096);
  const std::string replaced = folder + "/kvtpng32-bench-replaced.png";
  const std::string in_place = folder + "/kvtpng32-bench-in-place.png";
  const std::string second = folder + "/kvtpng32-bench-in-place-second.png";
  PNGWriteGraphicFile(replaced.c_str(), block);
  PNGWriteGraphicFile(in_place.c_str(), block);
  unlink(second.c_str());
  if (link(in_place.c_str(), second.c_str()) != 0) {
    std::perror("link");
    return 1;
  }
  Time("replaced", replaced, block, count);
  Time("in place", in_place, block, count);
  unlink(replaced.c_str());
  unlink(in_place.c_str());
  unlink(second.c_str());
  GlobalFree(block);
  return 0;
}
