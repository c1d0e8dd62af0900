// The inflate target's mutator: structure-aware, on real streams.
//
// A payload that is a well-formed stream is read into its description
// (deflate_streams.h) and changed there: a code length, the code counts, a token, a
// block's type or end, the cut into blocks, a flush marker, one of the faults the inflate
// declines; then written again with its zlib wrapper, if it had one, made for the new
// data.  Other mutations make a new real stream (zlib's deflate at a random level, or the
// generator's, of image-like bytes), change the header's piece sizes, or are left to
// libFuzzer's byte-level mutator, so that broken streams stay covered too.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "deflate_streams.h"
#include "inflate_input.h"
#include "inflate_runs.h"
#include "png_builder.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using kvt::test::StreamRandom;

std::vector<uint8_t> ImageLikeBytes(StreamRandom& random) {
  std::vector<uint8_t> bytes;
  const size_t size = random() % 40000;
  while (bytes.size() < size) {
    const unsigned kind = random() % 4;
    const size_t step = kind == 2 ? 1 + random() % 8 : 3;
    for (size_t i = random() % 300; i > 0 && bytes.size() < size; --i) {
      if (kind == 0) bytes.push_back(0);
      if (kind == 1) bytes.push_back(static_cast<uint8_t>(random()));
      if (kind >= 2) bytes.push_back(bytes.size() >= step ? bytes[bytes.size() - step] : 1);
    }
  }
  return bytes;
}

// A raw stream from zlib's deflate at a random level: the zlib stream less its wrapper.
std::vector<uint8_t> ZlibRaw(const std::vector<uint8_t>& data, StreamRandom& random) {
  const std::vector<uint8_t> z = kvt::test::Deflate(data, static_cast<int>(random() % 10));
  return std::vector<uint8_t>(z.begin() + 2, z.end() - 4);
}

size_t Write(uint8_t* data, size_t max_size, uint8_t first, const uint8_t seeds[3],
             const std::vector<uint8_t>& payload) {
  if (payload.size() + kvt::fuzz::kInflateHeaderBytes > max_size) return 0;
  data[0] = first;
  std::memcpy(data + 1, seeds, 3);
  if (!payload.empty())
    std::memcpy(data + kvt::fuzz::kInflateHeaderBytes, payload.data(), payload.size());
  return payload.size() + kvt::fuzz::kInflateHeaderBytes;
}

// The well-formed raw stream at the start of the payload, read into its description.
bool ReadStream(const kvt::fuzz::InflateInput& input, kvt::test::DeflateStream* stream,
                std::vector<uint8_t>* inflated) {
  const size_t skip = input.zlib_wrapper ? 2 : 0;
  size_t consumed = 0;
  return input.stream.size() > skip &&
         kvt::test::ParseDeflate(input.stream.data() + skip, input.stream.size() - skip, stream,
                                 inflated, &consumed);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  StreamRandom random(seed);
  const unsigned choice = random() % 10;
  if (choice < 2 && size > 0) return LLVMFuzzerMutate(data, size, max_size);
  uint8_t first = size > 0 ? data[0] : static_cast<uint8_t>(random());
  uint8_t seeds[3] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                      static_cast<uint8_t>(random())};
  if (size >= kvt::fuzz::kInflateHeaderBytes) std::memcpy(seeds, data + 1, 3);
  if (choice == 2 && size >= kvt::fuzz::kInflateHeaderBytes) {
    // Other pieces of input and output for the same stream.
    data[random() % kvt::fuzz::kInflateHeaderBytes] = static_cast<uint8_t>(random());
    return size;
  }
  const kvt::fuzz::InflateInput input = kvt::fuzz::ReadInflateInput(data, size);
  kvt::test::DeflateStream stream;
  std::vector<uint8_t> inflated;
  const bool real = (first & 2) == 0 && ReadStream(input, &stream, &inflated);
  std::vector<uint8_t> payload;
  if (real && choice < 8) {
    for (unsigned n = 1 + random() % 3; n > 0; --n)
      kvt::test::MutateStream(&stream, inflated, random);
    payload = kvt::test::WriteDeflate(stream);
    if (input.zlib_wrapper) {
      // The wrapper's check of what the changed stream inflates to, where it does.
      const kvt::test::ZlibInflate zlib =
          kvt::test::RunZlibInflate(payload, false, 0, size_t{1} << 20);
      payload = kvt::test::ZlibWrap(payload, zlib.result == Z_STREAM_END ? zlib.bytes : inflated);
    }
  } else if (choice == 8 || !real) {
    // A new real stream.
    inflated = ImageLikeBytes(random);
    if (random() % 2) {
      payload = ZlibRaw(inflated, random);
    } else {
      payload = kvt::test::WriteDeflate(
          kvt::test::RandomStream(inflated, kvt::test::TokensFor(inflated, random, 32768), random));
    }
    first = static_cast<uint8_t>(first & ~3u);
    if (random() % 2) {
      payload = kvt::test::ZlibWrap(payload, inflated);
      first |= 1;
    }
  } else {
    // A fault in the data of the stream.
    const auto fault = static_cast<kvt::test::StreamFault>(random() % kvt::test::kStreamFaultCount);
    const kvt::test::FaultyStream faulty =
        kvt::test::MakeFaultyStream(fault, inflated, input.zlib_wrapper, random);
    payload = faulty.bytes;
    first = static_cast<uint8_t>((first & ~3u) | (faulty.zlib_wrapper ? 1 : 0));
  }
  const size_t written = Write(data, max_size, first, seeds, payload);
  return written ? written : LLVMFuzzerMutate(data, size, max_size);
}
