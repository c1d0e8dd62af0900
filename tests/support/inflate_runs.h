// inflate_runs.h: one stream through the module's inflate, in pieces of input and into
// buffers of output of given sizes, and through zlib; and the rule that the two must keep:
// where ours takes a stream, zlib takes it with the same bytes and the same input; where
// zlib refuses, ours declines, for a reason that names zlib's own.  The inflate's tests and
// its fuzz target share it.
#ifndef KVTPNG32_TESTS_SUPPORT_INFLATE_RUNS_H
#define KVTPNG32_TESTS_SUPPORT_INFLATE_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inflate.h"

namespace kvt::test {

// Sizes of the input pieces and of the output buffers, each list taken in turn and
// repeated; an empty list: everything at once (the output: `output_limit` bytes).  Each
// output buffer is filled with 0xEE before a call and reused, so that nothing can depend
// on what the inflater wrote there before.
struct InflateSplits {
  std::vector<size_t> input;
  std::vector<size_t> output;
};

struct OurInflate {
  InflateStatus status;  // the last call's
  InflateDecline reason;
  std::vector<uint8_t> bytes;
  uint64_t consumed;            // input bytes taken
  std::vector<uint64_t> stops;  // with stop_at_flush: the input taken at each stop
  std::string fault;            // a broken promise of the interface, if any
};
OurInflate RunOurInflate(const std::vector<uint8_t>& stream, bool zlib_wrapper,
                         const InflateSplits& splits, bool stop_at_flush = false,
                         size_t output_limit = size_t{1} << 24);

struct ZlibInflate {
  int result;           // of the last call: Z_STREAM_END, Z_DATA_ERROR, Z_NEED_DICT, ...
  std::string message;  // zlib's msg, where it set one
  std::vector<uint8_t> bytes;
  uint64_t consumed;
  bool input_left;  // input it did not take
};
// zlib as the read uses it: window bits 0 (the header's window) for the wrapper, -15 raw;
// output buffers of `output_piece` bytes (0: one of `output_limit` bytes).
ZlibInflate RunZlibInflate(const std::vector<uint8_t>& stream, bool zlib_wrapper,
                           size_t output_piece = 0, size_t output_limit = size_t{1} << 24);

// The messages zlib gives for a stream that ours declines for `reason` (none for a reason
// where zlib gives no message).
std::vector<std::string> ZlibMessagesFor(InflateDecline reason);

// Where the two runs of the same whole stream break the rule: empty when they keep it.
std::string VerdictDifference(const OurInflate& ours, const ZlibInflate& zlib);

}  // namespace kvt::test

#endif
