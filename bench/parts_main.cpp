// What the look for independent parts costs a read of a file without them: each kind of
// the corpus as libpng writes it, read by the module with the variable KVTPNG32_THREADS
// unset (all cores), with the look and without it (the test seam forbids it), the two in
// turn, the fastest of ROUNDS each; and each read checked once to give the same block.
//
//   kvtpng32_bench_parts [SIZE [ROUNDS]]     (4096 and 15 by default)
//
// Prints one JSON object: for each kind, the two times in milliseconds and whether the
// look found no parts.  Calls the module's internal seams (it links the module's static
// core).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "blocks.h"
#include "corpus.h"
#include "seams.h"
#include "test_files.h"

namespace {

using namespace kvt::bench;

double ReadMilliseconds(const std::string& path, std::vector<uint8_t>* block) {
  const auto start = std::chrono::steady_clock::now();
  HGLOBAL read = PNGReadGraphicFile(path.c_str());
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!read) Fail("the module cannot read " + path);
  if (block) *block = kvt::test::BlockContents(read);
  GlobalFree(read);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t size = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 4096;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  if (size < 1 || size > 16384 || rounds < 1) Fail("SIZE must be 1 to 16384, ROUNDS at least 1");
  unsetenv("KVTPNG32_THREADS");
  const std::string folder = MakeScratchFolder();
  const std::string path = folder + "/parts-look.png";
  std::printf("{\"size\": %u, \"rounds\": %d, \"kinds\": {", size, rounds);
  bool first = true;
  for (Kind kind : kAllKinds) {
    kvt::test::WriteFile(path, EncodeWithLibpng(MakeImage(kind, size)));
    std::vector<uint8_t> looked_block, one_stream_block;
    const uint64_t looked_before = kvt::PartsLookedFor();
    double looked = ReadMilliseconds(path, &looked_block);
    const bool looked_for = kvt::PartsLookedFor() > looked_before;
    const bool no_parts = looked_for && kvt::LastPartsDecline() == kvt::PartsDecline::no_parts;
    kvt::ForbidPartsReads(true);
    double one_stream = ReadMilliseconds(path, &one_stream_block);
    kvt::ForbidPartsReads(false);
    if (looked_block != one_stream_block) Fail("the look changes the block");
    for (int r = 1; r < rounds; ++r) {
      looked = std::min(looked, ReadMilliseconds(path, nullptr));
      kvt::ForbidPartsReads(true);
      one_stream = std::min(one_stream, ReadMilliseconds(path, nullptr));
      kvt::ForbidPartsReads(false);
    }
    std::printf(
        "%s\n  \"%s\": {\"looked_for\": %s, \"no_parts\": %s, \"with_look_ms\": %.3f, "
        "\"one_stream_ms\": %.3f}",
        first ? "" : ",", KindName(kind), looked_for ? "true" : "false",
        no_parts ? "true" : "false", looked, one_stream);
    std::fflush(stdout);
    first = false;
  }
  std::printf("\n}}\n");
  std::remove(path.c_str());
  if (!KeepsScratchFolder()) std::remove(folder.c_str());
  return 0;
}
