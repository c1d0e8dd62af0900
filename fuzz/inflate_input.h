// inflate_input.h: what the inflate's fuzz target makes of its input, for the target and
// its mutator.
//
// Four header bytes, then the payload:
//   byte 0   bits 0-1: the payload is 0 a raw deflate stream, 1 a zlib stream, 2 or 3 the
//            seed of a generated raw or zlib stream; bit 2: stop at flush markers (raw
//            streams); bits 3-4: how the input is cut, bits 5-7: how the output is
//   bytes 1-3  seeds for the piece sizes
// A generated stream takes the payload's first byte for its fault (none above the last
// fault) and the rest for its data.
#ifndef KVTPNG32_FUZZ_INFLATE_INPUT_H
#define KVTPNG32_FUZZ_INFLATE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inflate_runs.h"

namespace kvt::fuzz {

constexpr size_t kInflateHeaderBytes = 4;

struct InflateInput {
  bool zlib_wrapper;
  bool stop_at_flush;
  kvt::test::InflateSplits splits;
  size_t output_limit;
  std::vector<uint8_t> stream;
};

InflateInput ReadInflateInput(const uint8_t* data, size_t size);

}  // namespace kvt::fuzz

#endif
