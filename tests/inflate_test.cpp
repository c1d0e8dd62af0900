// The module's inflate against zlib: each way a stream can be wrong is declined for its own
// reason, and zlib refuses the same stream; each stream zlib takes is taken with zlib's
// bytes and exactly zlib's input, whatever the pieces of input and the output buffers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "deflate_streams.h"
#include "inflate.h"
#include "inflate_runs.h"
#include "png_chunks.h"
#include "seams.h"

namespace {

using kvt::InflateDecline;
using kvt::InflateStatus;
using kvt::test::InflateSplits;
using kvt::test::RunOurInflate;
using kvt::test::RunZlibInflate;
using kvt::test::StreamFault;
using kvt::test::VerdictDifference;

// Bytes like filtered image rows: runs, repeats at pixel distances, and noise.
std::vector<uint8_t> ImageLikeBytes(uint32_t seed, size_t size) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    const unsigned kind = random() % 4;
    const size_t run = 1 + random() % 300;
    for (size_t i = 0; i < run && bytes.size() < size; ++i) {
      if (kind == 0) bytes.push_back(0);
      if (kind == 1) bytes.push_back(static_cast<uint8_t>(random()));
      if (kind == 2) bytes.push_back(bytes.size() >= 3 ? bytes[bytes.size() - 3] : 7);
      if (kind == 3) bytes.push_back(static_cast<uint8_t>(random() % 4));
    }
  }
  return bytes;
}

// zlib's deflate: window bits as deflateInit2 takes them (negative: raw), and a sync flush
// every `flush_every` input bytes (0: none); `flush_ends` gets the stream's length after
// each flush.
std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& data, int level, int window_bits,
                                 int strategy = Z_DEFAULT_STRATEGY, size_t flush_every = 0,
                                 std::vector<uint64_t>* flush_ends = nullptr) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy) != Z_OK) std::abort();
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64 +
                           (flush_every ? 6 * (data.size() / flush_every + 1) : 0));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  for (;;) {
    const size_t piece = flush_every ? std::min(flush_every, data.size() - at) : data.size();
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(piece);
    at += piece;
    const int flush = at == data.size() ? Z_FINISH : Z_SYNC_FLUSH;
    const int result = deflate(&z, flush);
    if (flush == Z_FINISH) {
      if (result != Z_STREAM_END) std::abort();
      break;
    }
    if (flush_ends) flush_ends->push_back(z.total_out);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Agreement(const std::vector<uint8_t>& stream, bool zlib_wrapper,
                      const InflateSplits& splits) {
  return VerdictDifference(RunOurInflate(stream, zlib_wrapper, splits),
                           RunZlibInflate(stream, zlib_wrapper));
}

// Pieces of input and output to try each stream with: all at once, a byte at a time,
// sizes around the fast loop's margins, and mixed.
const InflateSplits kSplits[] = {
    {{}, {}},
    {{1}, {1}},
    {{}, {1}},
    {{1}, {}},
    {{31, 32, 33}, {}},
    {{}, {292, 293}},
    {{7, 1, 300}, {3, 5000, 258}},
    {{8192}, {65536}},
};

// ---- declines ------------------------------------------------------------------------------

// Each fault, in streams of several data sizes, raw and wrapped, declined for the reason
// of the same name (the tables are built to agree), where zlib refuses the stream with
// the message of that reason; the same with the input and output a byte at a time.
TEST(Inflate, DeclinesEachFaultForItsReasonWhereZlibRefuses) {
  for (unsigned f = 0; f < kvt::test::kStreamFaultCount; ++f) {
    const auto fault = static_cast<StreamFault>(f);
    if (fault == StreamFault::data_after_end) continue;  // its own test below
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      for (bool wrapped : {false, true}) {
        if (!wrapped && kvt::test::FaultNeedsWrapper(fault)) continue;
        std::mt19937 random(seed * 100 + f);
        const std::vector<uint8_t> data = ImageLikeBytes(seed, seed % 3 == 0 ? 40000 : 300 * seed);
        const kvt::test::FaultyStream stream =
            kvt::test::MakeFaultyStream(fault, data, wrapped, random);
        SCOPED_TRACE(std::string(kvt::test::StreamFaultName(fault)) + ", seed " +
                     std::to_string(seed) + (stream.zlib_wrapper ? ", wrapped" : ", raw"));
        // zlib's verdict on a distance beyond the declared window depends on where its
        // output buffers begin: with a byte at a time, it refuses every one.
        const kvt::test::ZlibInflate zlib =
            RunZlibInflate(stream.bytes, stream.zlib_wrapper,
                           fault == StreamFault::distance_beyond_window ? 1 : 0);
        EXPECT_NE(zlib.result, Z_STREAM_END) << "zlib takes the stream";
        for (const InflateSplits& splits : {kSplits[0], kSplits[1]}) {
          const kvt::test::OurInflate ours =
              RunOurInflate(stream.bytes, stream.zlib_wrapper, splits);
          ASSERT_EQ(ours.status, InflateStatus::declined);
          EXPECT_STREQ(kvt::InflateDeclineName(ours.reason), kvt::test::StreamFaultName(fault));
          EXPECT_EQ(VerdictDifference(ours, zlib), "");
        }
      }
    }
  }
}

// Input after the end: zlib stops at the end and leaves it; ours takes exactly as much,
// returns the end, and declines when that input is offered again.
TEST(Inflate, TakesTheStreamExactlyAndDeclinesInputAfterItsEnd) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 random(seed);
    const bool wrapped = seed % 2 == 0;
    const kvt::test::FaultyStream stream = kvt::test::MakeFaultyStream(
        StreamFault::data_after_end, ImageLikeBytes(seed, 500 * seed), wrapped, random);
    const kvt::test::ZlibInflate zlib = RunZlibInflate(stream.bytes, wrapped);
    ASSERT_EQ(zlib.result, Z_STREAM_END);
    ASSERT_TRUE(zlib.input_left);
    for (const InflateSplits& splits : kSplits) {
      const kvt::test::OurInflate ours = RunOurInflate(stream.bytes, wrapped, splits);
      EXPECT_EQ(VerdictDifference(ours, zlib), "");
    }
    kvt::InflateOptions options;
    options.zlib_wrapper = wrapped;
    options.allocate = [](void*, size_t bytes) { return std::malloc(bytes); };
    options.release = [](void*, void* memory) { std::free(memory); };
    kvt::Inflater inflater;
    ASSERT_TRUE(kvt::InflateStart(&inflater, options));
    std::vector<uint8_t> out(zlib.bytes.size());
    const uint8_t* in = stream.bytes.data();
    size_t in_left = stream.bytes.size();
    uint8_t* at = out.data();
    size_t out_left = out.size();
    EXPECT_EQ(kvt::InflateSome(&inflater, &in, &in_left, &at, &out_left),
              InflateStatus::stream_end);
    EXPECT_EQ(in_left, stream.bytes.size() - zlib.consumed);
    size_t none = 0;
    EXPECT_EQ(kvt::InflateSome(&inflater, &in, &none, &at, &out_left), InflateStatus::stream_end);
    EXPECT_EQ(kvt::InflateSome(&inflater, &in, &in_left, &at, &out_left), InflateStatus::declined);
    EXPECT_EQ(kvt::InflateDeclineReason(&inflater), InflateDecline::data_after_end);
    kvt::InflateEnd(&inflater);
  }
}

TEST(Inflate, DeclinesWhenItsMemoryCannotBeHad) {
  kvt::InflateOptions options;
  options.allocate = [](void*, size_t) -> void* { return nullptr; };
  options.release = [](void*, void*) { ADD_FAILURE() << "nothing to release"; };
  kvt::Inflater inflater;
  EXPECT_FALSE(kvt::InflateStart(&inflater, options));
  EXPECT_EQ(kvt::InflateDeclineReason(&inflater), InflateDecline::out_of_memory);
  const uint8_t stream[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  const uint8_t* in = stream;
  size_t in_left = sizeof stream;
  uint8_t byte;
  uint8_t* out = &byte;
  size_t out_left = 1;
  EXPECT_EQ(kvt::InflateSome(&inflater, &in, &in_left, &out, &out_left), InflateStatus::declined);
  kvt::InflateEnd(&inflater);
  kvt::InflateEnd(&inflater);
}

// ---- streams zlib takes ----------------------------------------------------------------

// What encoders write: libpng's image data for every benchmark kind, and zlib at every
// level and strategy, with every window size, raw and wrapped.
TEST(Inflate, TakesWhatEncodersWriteWithZlibsBytes) {
  for (kvt::bench::Kind kind : kvt::bench::kAllKinds) {
    const kvt::bench::Image image = kvt::bench::MakeImage(kind, 96);
    const std::vector<uint8_t> file = kvt::bench::EncodeWithLibpng(image);
    const std::vector<uint8_t> idat = kvt::test::JoinIdat(kvt::test::SplitChunks(file));
    for (const InflateSplits& splits : kSplits) {
      EXPECT_EQ(Agreement(idat, true, splits), "") << kvt::bench::KindName(kind);
    }
  }
  const std::vector<uint8_t> data = ImageLikeBytes(7, 70000);
  for (int level : {0, 1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
      for (int window_bits : {9, 12, 15}) {
        for (bool wrapped : {false, true}) {
          const std::vector<uint8_t> stream =
              ZlibDeflate(data, level, wrapped ? window_bits : -window_bits, strategy);
          for (const InflateSplits& splits : {kSplits[0], kSplits[6]}) {
            EXPECT_EQ(Agreement(stream, wrapped, splits), "")
                << "level " << level << ", strategy " << strategy << ", window " << window_bits
                << (wrapped ? ", wrapped" : ", raw");
          }
        }
      }
    }
  }
}

// Every block type and every code shape zlib takes, the odd ones included: one-codeword
// distance codes, no distance codes, a literal code of the end-of-block code alone,
// empty stored blocks; long codewords, which take the second-level tables.
TEST(Inflate, TakesEveryCodeShapeZlibTakes) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 random(seed);
    const std::vector<uint8_t> data = ImageLikeBytes(seed, random() % 5000);
    const kvt::test::DeflateStream description =
        kvt::test::RandomStream(data, kvt::test::TokensFor(data, random, 32768), random);
    const std::vector<uint8_t> raw = kvt::test::WriteDeflate(description);
    const bool wrapped = seed % 2 == 0;
    const std::vector<uint8_t> stream = wrapped ? kvt::test::ZlibWrap(raw, data) : raw;
    const kvt::test::ZlibInflate zlib = RunZlibInflate(stream, wrapped);
    ASSERT_EQ(zlib.result, Z_STREAM_END) << "seed " << seed << ": " << zlib.message;
    ASSERT_EQ(zlib.bytes, data) << "seed " << seed;
    const InflateSplits random_splits = {{1 + random() % 40, 1 + random() % 3},
                                         {1 + random() % 600, 1 + random() % 9}};
    for (const InflateSplits& splits : {kSplits[0], kSplits[1], random_splits}) {
      EXPECT_EQ(VerdictDifference(RunOurInflate(stream, wrapped, splits), zlib), "")
          << "seed " << seed;
    }
  }
}

// The longest match from the farthest distance, 258 bytes from 32768 back, over and over,
// and matches whose source lies in earlier calls' output, with output buffers and input
// pieces around those sizes.
TEST(Inflate, TakesTheLongestMatchesFromTheFarthestDistance) {
  const std::vector<uint8_t> start = ImageLikeBytes(3, 32768);
  std::vector<kvt::test::DeflateToken> tokens;
  for (uint8_t byte : start) tokens.push_back(kvt::test::LiteralToken(byte));
  std::vector<uint8_t> data = start;
  for (int i = 0; i < 300; ++i) {
    tokens.push_back(kvt::test::MatchToken(258, 32768));
    for (int k = 0; k < 258; ++k) data.push_back(data[data.size() - 32768]);
  }
  tokens.push_back(kvt::test::EndToken());
  for (int type : {1, 2}) {
    kvt::test::DeflateStream description;
    description.blocks.resize(1);
    description.blocks[0].final = true;
    description.blocks[0].type = 1;
    description.blocks[0].tokens = tokens;
    if (type == 2) {
      std::mt19937 random(static_cast<uint32_t>(type));
      description = kvt::test::RandomStream(data, tokens, random);
    }
    const std::vector<uint8_t> stream =
        kvt::test::ZlibWrap(kvt::test::WriteDeflate(description), data);
    const kvt::test::ZlibInflate zlib = RunZlibInflate(stream, true);
    ASSERT_EQ(zlib.bytes, data);
    for (const InflateSplits& splits :
         {InflateSplits{{}, {}}, InflateSplits{{1}, {257, 258, 259}},
          InflateSplits{{5}, {32767, 32768, 32769}}, InflateSplits{{100000}, {1}}}) {
      EXPECT_EQ(VerdictDifference(RunOurInflate(stream, true, splits), zlib), "");
    }
  }
}

// The fast loop compiled for the baseline alone, as where the processor has no BMI2: the
// benchmark kinds' data and streams of every code shape, in pieces.
TEST(Inflate, TakesTheSameStreamsWithTheBaselineInstructions) {
  kvt::AllowExtraInstructions(false);
  for (kvt::bench::Kind kind : kvt::bench::kAllKinds) {
    const std::vector<uint8_t> file = kvt::bench::EncodeWithLibpng(kvt::bench::MakeImage(kind, 96));
    const std::vector<uint8_t> idat = kvt::test::JoinIdat(kvt::test::SplitChunks(file));
    for (const InflateSplits& splits : {kSplits[0], kSplits[6]}) {
      EXPECT_EQ(Agreement(idat, true, splits), "") << kvt::bench::KindName(kind);
    }
  }
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    const std::vector<uint8_t> data = ImageLikeBytes(seed, random() % 20000);
    const std::vector<uint8_t> stream = kvt::test::WriteDeflate(
        kvt::test::RandomStream(data, kvt::test::TokensFor(data, random, 32768), random));
    EXPECT_EQ(Agreement(stream, false, {{1 + random() % 5000}, {1 + random() % 9000}}), "")
        << "seed " << seed;
  }
  kvt::AllowExtraInstructions(true);
}

// A stream of a few kilobytes split in two at every input byte, and its output split in
// two at every byte: matches cross each cut.
TEST(Inflate, TakesAStreamSplitAtEveryInputAndOutputPoint) {
  const std::vector<uint8_t> data = ImageLikeBytes(11, 6000);
  std::mt19937 random(5);
  const kvt::test::DeflateStream description =
      kvt::test::RandomStream(data, kvt::test::TokensFor(data, random, 32768), random);
  const std::vector<uint8_t> stream =
      kvt::test::ZlibWrap(kvt::test::WriteDeflate(description), data);
  const kvt::test::ZlibInflate zlib = RunZlibInflate(stream, true);
  ASSERT_EQ(zlib.bytes, data);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ASSERT_EQ(VerdictDifference(RunOurInflate(stream, true, {{cut, stream.size()}, {}}), zlib), "")
        << "input cut at " << cut;
  }
  for (size_t cut = 0; cut <= data.size(); cut += 1) {
    ASSERT_EQ(VerdictDifference(RunOurInflate(stream, true, {{}, {cut, data.size()}}), zlib), "")
        << "output cut at " << cut;
  }
}

// Output room for exactly the data: the end-of-block code and the trailer are read
// without room left, and the stream ends in that call.
TEST(Inflate, EndsTheStreamWithExactlyTheRoomForItsData) {
  const std::vector<uint8_t> data = ImageLikeBytes(2, 10000);
  const std::vector<uint8_t> stream = ZlibDeflate(data, 6, 15);
  kvt::InflateOptions options;
  options.allocate = [](void*, size_t bytes) { return std::malloc(bytes); };
  options.release = [](void*, void* memory) { std::free(memory); };
  kvt::Inflater inflater;
  ASSERT_TRUE(kvt::InflateStart(&inflater, options));
  std::vector<uint8_t> out(data.size());
  const uint8_t* in = stream.data();
  size_t in_left = stream.size();
  uint8_t* at = out.data();
  size_t out_left = out.size();
  EXPECT_EQ(kvt::InflateSome(&inflater, &in, &in_left, &at, &out_left), InflateStatus::stream_end);
  EXPECT_EQ(in_left, 0u);
  EXPECT_EQ(out_left, 0u);
  EXPECT_EQ(out, data);
  kvt::InflateEnd(&inflater);
}

// With stop_at_flush, a raw stream stops just after each sync flush's empty stored block,
// having taken the input exactly to there, and goes on when called again.
TEST(Inflate, StopsJustAfterEachFlushMarker) {
  const std::vector<uint8_t> data = ImageLikeBytes(4, 50000);
  std::vector<uint64_t> flush_ends;
  const std::vector<uint8_t> stream =
      ZlibDeflate(data, 6, -15, Z_DEFAULT_STRATEGY, 7000, &flush_ends);
  ASSERT_GE(flush_ends.size(), 6u);
  for (const InflateSplits& splits : {kSplits[0], kSplits[1], kSplits[6]}) {
    const kvt::test::OurInflate ours = RunOurInflate(stream, false, splits, true);
    EXPECT_EQ(ours.status, InflateStatus::stream_end);
    EXPECT_EQ(ours.bytes, data);
    EXPECT_EQ(ours.stops, flush_ends);
  }
}

// The streams' own description: a stream zlib wrote reads back and writes again as the
// very same bytes.
TEST(DeflateStreams, ReadsAndWritesZlibsStreamsBackUnchanged) {
  const std::vector<uint8_t> data = ImageLikeBytes(9, 80000);
  for (int level : {0, 1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
      const std::vector<uint8_t> stream = ZlibDeflate(data, level, -15, strategy, 20000);
      kvt::test::DeflateStream description;
      std::vector<uint8_t> inflated;
      size_t consumed = 0;
      ASSERT_TRUE(kvt::test::ParseDeflate(stream.data(), stream.size(), &description, &inflated,
                                          &consumed));
      EXPECT_EQ(inflated, data);
      EXPECT_EQ(consumed, stream.size());
      EXPECT_EQ(kvt::test::WriteDeflate(description), stream) << "level " << level;
    }
  }
}

// Changed streams, the fuzz target's mutations: ours and zlib agree on each.
TEST(Inflate, AgreesWithZlibOnChangedStreams) {
  const std::vector<uint8_t> data = ImageLikeBytes(21, 20000);
  const std::vector<uint8_t> stream = ZlibDeflate(data, 6, -15, Z_DEFAULT_STRATEGY, 5000);
  kvt::test::DeflateStream original;
  std::vector<uint8_t> inflated;
  size_t consumed = 0;
  ASSERT_TRUE(
      kvt::test::ParseDeflate(stream.data(), stream.size(), &original, &inflated, &consumed));
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    kvt::test::DeflateStream changed = original;
    for (auto n = 1 + random() % 3; n > 0; --n) kvt::test::MutateStream(&changed, data, random);
    const std::vector<uint8_t> bytes = kvt::test::WriteDeflate(changed);
    EXPECT_EQ(Agreement(bytes, false, {{1 + random() % 100}, {1 + random() % 1000}}), "")
        << "seed " << seed;
  }
}

}  // namespace
