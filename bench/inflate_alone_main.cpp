// The inflate alone: the module's own (png/inflate.h) against zlib, and for comparison
// libdeflate and ISA-L (Debian's libdeflate-dev and libisal-dev; neither is the module's
// engine), each inflating the whole zlib stream of every corpus kind's image data into a
// buffer that exists already.
//
//   kvtpng32_bench_inflate_alone [SIZE [ROUNDS]]
//
// SIZE as in the benchmark (default 4096), ROUNDS (default 9) rounds with the engines in
// turn; each figure is the median.  Every engine's bytes are checked against zlib's once.
// Prints one JSON object.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if KVTPNG32_BENCH_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "baselines.h"
#include "corpus.h"
#include "inflate.h"
#include "png_chunks.h"

namespace {

using namespace kvt::bench;
using Clock = std::chrono::steady_clock;

// The first argument is ignored, since malloc needs no context. Blocks obtained here go back
// through Release, so the two are always set together in the options.
void* Allocate(void*, size_t bytes) {
  return std::malloc(bytes);
}

void Release(void*, void* memory) {
  std::free(memory);
}

// Returns the bytes written, or 0 for any failure, the convention that lets main compare each
// engine's result with the expected size.
uint64_t ModuleInflate(const std::vector<uint8_t>& stream, uint8_t* out, uint64_t capacity) {
  kvt::Inflater inflater{};
  kvt::InflateOptions options;
  options.allocate = Allocate;
  options.release = Release;
  if (!kvt::InflateStart(&inflater, options)) return 0;
  const uint8_t* in = stream.data();
  size_t in_left = stream.size();
  uint8_t* at = out;
  size_t out_left = static_cast<size_t>(capacity);
  // One call is enough because it gets the whole stream and room for the whole output. It advances
  // in and at and lowers both counts, hence the local copies; a capacity of 1000 with 0 left gives
  // 1000.
  const kvt::InflateStatus status = kvt::InflateSome(&inflater, &in, &in_left, &at, &out_left);
  kvt::InflateEnd(&inflater);
  return status == kvt::InflateStatus::stream_end ? capacity - out_left : 0;
}

#if KVTPNG32_BENCH_HAVE_ISAL
uint64_t IsalInflate(const std::vector<uint8_t>& stream, uint8_t* out, uint64_t capacity) {
  inflate_state state;
  isal_inflate_init(&state);
  // Must follow isal_inflate_init, which resets this field; it makes ISA-L expect the zlib header
  // and trailer instead of raw deflate.
  state.crc_flag = ISAL_ZLIB;
  state.next_in = const_cast<uint8_t*>(stream.data());
  // ISA-L counts in 32 bits, so both the stream and the output have to stay below 4 GiB.
  state.avail_in = static_cast<uint32_t>(stream.size());
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(capacity);
  // ISAL_DECOMP_OK is also returned when the input or the room runs out, so only the finished
  // state proves that the stream ended.
  if (isal_inflate(&state) != ISAL_DECOMP_OK || state.block_state != ISAL_BLOCK_FINISH) return 0;
  return capacity - state.avail_out;
}
#endif

using Engine = uint64_t (*)(const std::vector<uint8_t>&, uint8_t*, uint64_t);

// Takes a copy, so the caller's times keep their order. The list must not be empty; 9 values give
// index 4, and an even count such as 4 gives index 2, the upper of the middle two.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto size = static_cast<uint32_t>(argc > 1 ? std::atoi(argv[1]) : 4096);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  // atoi gives 0 for text that is no number, so such arguments end here too.
  if (size < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: kvtpng32_bench_inflate_alone [SIZE [ROUNDS]]\n");
    return 2;
  }
  struct Contender {
    const char* name;
    Engine engine;
  };
  std::vector<Contender> contenders = {{"module", ModuleInflate}, {"zlib", FloorInflate}};
  if (HaveLibdeflate()) contenders.push_back({"libdeflate", LibdeflateInflate});
#if KVTPNG32_BENCH_HAVE_ISAL
  contenders.push_back({"isal", IsalInflate});
#endif
  std::printf("{\"size\": %u, \"rounds\": %d, \"kinds\": [\n", size, rounds);
  bool first_kind = true;
  for (const Kind kind : kAllKinds) {
    const Image image = MakeImage(kind, size);
    const std::vector<uint8_t> stream =
        kvt::test::JoinIdat(kvt::test::SplitChunks(EncodeWithLibpng(image)));
    // Serves as both the capacity and the exact count each engine must return.
    const uint64_t bytes = FilteredImageBytes(LayoutOf(kind), size, size);
    std::vector<uint8_t> expected(bytes), out(bytes);
    if (FloorInflate(stream, expected.data(), bytes) != bytes) Fail("zlib cannot inflate");
    std::vector<std::vector<double>> times(contenders.size());
    // This untimed pass also touches the output's pages before any clock starts.
    for (size_t c = 0; c < contenders.size(); ++c) {
      if (contenders[c].engine(stream, out.data(), bytes) != bytes || out != expected) {
        Fail(std::string(contenders[c].name) + " gives other bytes");
      }
    }
    // Taking turns within a round spreads a drift in machine speed over all the engines.
    for (int round = 0; round < rounds; ++round) {
      for (size_t c = 0; c < contenders.size(); ++c) {
        const Clock::time_point start = Clock::now();
        contenders[c].engine(stream, out.data(), bytes);
        times[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    // The separator comes before each entry but the first, as JSON allows no trailing comma.
    std::printf("%s  {\"kind\": \"%s\", \"stream_bytes\": %zu, \"inflated_bytes\": %llu, \"ms\": {",
                first_kind ? "" : ",\n", KindName(kind), stream.size(),
                static_cast<unsigned long long>(bytes));
    for (size_t c = 0; c < contenders.size(); ++c) {
      std::printf("%s\"%s\": %.3f", c ? ", " : "", contenders[c].name, Median(times[c]));
    }
    std::printf("}}");
    first_kind = false;
  }
  std::printf("\n]}\n");
  return 0;
}
