// The read part by part where it runs: the program that builds for 32-bit Windows too, so
// that the DLL's code reads the module's own files part by part under Wine (or on
// Windows), which the test host, through the exports alone, cannot tell.
//
//   kvtpng32_parts_check FOLDER
//
// Writes a 1-, an 8- and a 24-bit block of two parts' data each into FOLDER, as the
// module writes them, and reads each back with KVTPNG32_THREADS at 3: it must be read part
// by part (the seam's count), to the block of libpng's path.  Then the same files with the
// first byte of their second part changed: the parts are declined, and both reads give
// the same failure.  Prints one line and exits 0, or names the first file that fails and
// exits 1.
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_builder.h"
#include "image_parts.h"
#include "kvtpng32.h"
#include "seams.h"
#include "thread_setting.h"

namespace {

using kvt::test::SetThreads;

struct Read {
  WORD code;
  std::vector<uint8_t> bytes;  // the block's, empty for none
};

Read ReadFile(const std::string& path) {
  HGLOBAL block = PNGReadGraphicFile(path.c_str());
  Read read{PNGGetLastError(), {}};
  if (block) {
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    read.bytes.assign(bytes, bytes + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
  }
  return read;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
  }
  return bytes;
}

bool PutFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

int Failed(const std::string& what) {
  std::printf("parts: FAILED: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvtpng32_parts_check FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  // Each of two parts' data at least: 2 MiB of 1-bit and of 8-bit rows, 8 MiB of 24-bit.
  const struct {
    unsigned bits;
    int32_t size;
  } blocks[] = {{1, 4096}, {8, 1500}, {24, 1700}};
  int read = 0;
  for (const auto& b : blocks) {
    kvt::test::BlockShape shape;
    shape.bit_count = b.bits;
    shape.width = shape.height = b.size;
    shape.seed = b.bits;
    shape.smooth = b.bits == 24;
    const std::vector<uint8_t> bytes = kvt::test::MakeBlockBytes(shape);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!block) return Failed("no memory for the block");
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    const std::string name = folder + "/parts-" + std::to_string(b.bits) + ".png";
    SetThreads(nullptr);
    const WORD saved = PNGWriteGraphicFile(name.c_str(), block);
    GlobalFree(block);
    if (saved != 1)
      return Failed(name + ": the write fails, code " + std::to_string(PNGGetLastError()));

    std::vector<uint8_t> damaged = FileBytes(name);
    const auto end = std::search(damaged.begin(), damaged.end(), std::begin(kvt::kPartEnd),
                                 std::end(kvt::kPartEnd));
    if (end == damaged.end()) return Failed(name + ": no part's end in the file");
    end[sizeof kvt::kPartEnd] ^= 0x40;
    const std::string broken = folder + "/parts-" + std::to_string(b.bits) + "-damaged.png";
    if (!PutFileBytes(broken, damaged)) return Failed(broken + ": cannot be written");

    for (const std::string& path : {name, broken}) {
      kvt::ForceLibpngReads(true);
      const Read judge = ReadFile(path);
      kvt::ForceLibpngReads(false);
      SetThreads("3");
      const uint64_t before = kvt::PartsReadsDone();
      const Read parts = ReadFile(path);
      const bool by_parts = kvt::PartsReadsDone() > before;
      SetThreads(nullptr);
      if (parts.code != judge.code || parts.bytes != judge.bytes) {
        return Failed(path + ": another block or outcome than libpng's path");
      }
      if (by_parts != (path == name)) {
        return Failed(path +
                      (by_parts ? ": damaged, yet read part by part"
                                : ": not read part by part, " +
                                      std::string(kvt::PartsDeclineName(kvt::LastPartsDecline()))));
      }
      read += by_parts;
    }
  }
  std::printf(
      "parts: %d files of 1, 8 and 24 bits read part by part on 3 threads, and their "
      "damaged twins declined, as libpng's path reads them\n",
      read);
  return 0;
}
