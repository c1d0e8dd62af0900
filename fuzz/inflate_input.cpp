#include "inflate_input.h"

#include "deflate_streams.h"

namespace kvt::fuzz {
namespace {

// Piece sizes for a style: all at once, a byte at a time, sizes around the fast loop's
// margins and the longest match and farthest distance, or sizes drawn from the seed.
std::vector<size_t> Pieces(unsigned style, unsigned seed, bool output) {
  switch (style) {
    case 0:
      return {};
    case 1:
      return {1};
    case 2:
      return {1 + seed % 64, 1 + seed / 64 % 16, 1 + seed / 1024 % 512};
    case 3:
      return output ? std::vector<size_t>{257, 258, 259, 1} : std::vector<size_t>{31, 32, 33, 8192};
    case 4:
      return {292 + seed % 16, 300};
    case 5:
      return {32767, 32768, 32769};
    default:
      return {1 + seed % 1024, 1 + seed / 1024 % 8};
  }
}

uint32_t Hash(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

}  // namespace

InflateInput ReadInflateInput(const uint8_t* data, size_t size) {
  InflateInput input{false, false, {}, size_t{1} << 20, {}};
  if (size < kInflateHeaderBytes) {
    input.stream.assign(data, data + size);
    return input;
  }
  const unsigned kind = data[0] & 3;
  input.zlib_wrapper = (kind & 1) != 0;
  input.stop_at_flush = !input.zlib_wrapper && (data[0] & 4) != 0;
  const unsigned seed = unsigned{data[1]} | unsigned{data[2]} << 8 | unsigned{data[3]} << 16;
  input.splits.input = Pieces((data[0] >> 3) & 3, seed, false);
  input.splits.output = Pieces(data[0] >> 5, seed >> 4, true);
  // Output a byte at a time: less of it, so that a run stays short.
  if (input.splits.output.size() == 1 && input.splits.output[0] == 1) input.output_limit = 65536;
  const uint8_t* payload = data + kInflateHeaderBytes;
  const size_t payload_size = size - kInflateHeaderBytes;
  if (kind < 2) {
    input.stream.assign(payload, payload + payload_size);
    return input;
  }
  kvt::test::StreamRandom random(Hash(payload, payload_size));
  const std::vector<uint8_t> bytes(payload + (payload_size > 0), payload + payload_size);
  const unsigned fault = payload_size > 0 ? payload[0] : 255;
  if (fault < kvt::test::kStreamFaultCount) {
    const kvt::test::FaultyStream faulty = kvt::test::MakeFaultyStream(
        static_cast<kvt::test::StreamFault>(fault), bytes, input.zlib_wrapper, random);
    input.zlib_wrapper = faulty.zlib_wrapper;
    input.stop_at_flush = input.stop_at_flush && !input.zlib_wrapper;
    input.stream = faulty.bytes;
    return input;
  }
  const kvt::test::DeflateStream stream =
      kvt::test::RandomStream(bytes, kvt::test::TokensFor(bytes, random, 32768), random);
  input.stream = kvt::test::WriteDeflate(stream);
  if (input.zlib_wrapper) input.stream = kvt::test::ZlibWrap(input.stream, bytes);
  return input;
}

}  // namespace kvt::fuzz
