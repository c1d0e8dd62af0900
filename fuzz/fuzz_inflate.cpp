// Fuzz target: the module's inflate against zlib on the same stream.
//
// The input is a header and a payload (inflate_input.h): the payload is a raw deflate
// stream or a zlib stream, or the seed of a stream the test support's generator writes
// (well-formed, or with one of the faults the inflate declines).  The rule checked is
// inflate_runs.h's: where ours takes the stream, zlib takes it with the same bytes and
// the same input; where zlib refuses, ours declines for a reason that names zlib's.  Ours
// runs twice, once with everything at once and once in the input pieces and output
// buffers the header picks, and both runs must end alike; with stop_at_flush (raw streams)
// each stop must come just after a flush marker.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "inflate_input.h"
#include "inflate_runs.h"

namespace {

constexpr size_t kOutputLimit = size_t{1} << 20;

void CheckAlike(const kvt::test::OurInflate& whole, const kvt::test::OurInflate& split) {
  FUZZ_CHECK(split.fault.empty(), "the split run broke the interface: " + split.fault);
  FUZZ_CHECK(whole.status == split.status && whole.reason == split.reason,
             std::string("the split run ended otherwise: ") +
                 kvt::InflateDeclineName(whole.reason) + " against " +
                 kvt::InflateDeclineName(split.reason));
  if (whole.status == kvt::InflateStatus::declined) return;
  FUZZ_CHECK(whole.bytes == split.bytes, "the split run wrote other bytes");
  FUZZ_CHECK(whole.consumed == split.consumed, "the split run took other input");
}

void CheckStops(const std::vector<uint8_t>& stream, const kvt::test::OurInflate& run) {
  for (uint64_t at : run.stops) {
    static const uint8_t kMarker[4] = {0x00, 0x00, 0xFF, 0xFF};
    FUZZ_CHECK(at >= 4 && std::memcmp(stream.data() + at - 4, kMarker, 4) == 0,
               "a stop not just after a flush marker");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kvt::fuzz::InflateInput input = kvt::fuzz::ReadInflateInput(data, size);
  const kvt::test::ZlibInflate zlib =
      kvt::test::RunZlibInflate(input.stream, input.zlib_wrapper, 0, kOutputLimit);
  const kvt::test::OurInflate whole =
      kvt::test::RunOurInflate(input.stream, input.zlib_wrapper, {}, false, kOutputLimit);
  const std::string difference = kvt::test::VerdictDifference(whole, zlib);
  FUZZ_CHECK(difference.empty(), difference);
  const kvt::test::OurInflate split = kvt::test::RunOurInflate(
      input.stream, input.zlib_wrapper, input.splits, input.stop_at_flush, kOutputLimit);
  CheckAlike(whole, split);
  CheckStops(input.stream, split);
  return 0;
}
