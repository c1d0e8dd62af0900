// Finding the independent parts of an image data stream: the scan for part ends against
// a plain search, with the stream handed over in pieces of every size and shared out
// among several scans, SSE2 and plain; the plan of the parts from the ends found; the
// zlib headers whose streams may be read part by part; and the IDAT chunks of a file read
// at offsets, indexed, stitched into the stream, their CRCs checked and their data
// scanned, against the tests' own chunk walker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "blocks.h"
#include "image_parts.h"
#include "parts_files.h"
#include "png_builder.h"
#include "png_chunks.h"

namespace kvt {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kEnd(std::begin(kPartEnd), std::end(kPartEnd));

// The offset after each end in `stream`, found by a plain search: ends may overlap.
std::vector<uint64_t> EndsOf(const Bytes& stream) {
  std::vector<uint64_t> starts;
  for (size_t m = 0; m + kEnd.size() <= stream.size(); ++m) {
    if (std::equal(kEnd.begin(), kEnd.end(), stream.begin() + static_cast<long>(m))) {
      starts.push_back(m + kEnd.size());
    }
  }
  return starts;
}

// Compressed-looking bytes with ends, near-ends (one byte off) and runs of FF and 00 put
// in at random, some of them overlapping.
Bytes MakeStream(std::mt19937& random, size_t bytes) {
  Bytes stream(bytes);
  for (uint8_t& b : stream) b = static_cast<uint8_t>(random());
  const size_t plants = bytes / 40 + 1;
  for (size_t i = 0; i < plants && bytes > kEnd.size(); ++i) {
    const size_t at = random() % (bytes - kEnd.size() + 1);
    Bytes planted = kEnd;
    switch (random() % 4) {
      case 0:
        break;
      case 1:
        planted[random() % planted.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
      case 2:
        std::fill(planted.begin(), planted.end(), random() % 2 ? 0xFF : 0x00);
        break;
      default:
        planted.resize(random() % planted.size());
        break;
    }
    std::copy(planted.begin(), planted.end(), stream.begin() + static_cast<long>(at));
  }
  return stream;
}

using ScanFunction = void (*)(PartScan*, const uint8_t*, size_t);

// The stream shared out among `scans` scans, each handed its stretch and the 8 bytes
// after it in pieces of sizes drawn from `largest`; the ends they count, in order.
std::vector<uint64_t> ScanShared(const Bytes& stream, unsigned scans, size_t largest,
                                 ScanFunction scan_function, std::mt19937& random) {
  std::vector<uint64_t> all;
  for (unsigned k = 0; k < scans; ++k) {
    const uint64_t from = stream.size() * k / scans;
    const uint64_t to = stream.size() * (k + 1) / scans;
    const uint64_t feed_to = std::min<uint64_t>(stream.size(), to + kEnd.size() - 1);
    std::vector<uint64_t> starts(stream.size() + 1);
    PartScan scan =
        StartPartScan(from, from, to, starts.data(), static_cast<uint32_t>(starts.size()));
    for (uint64_t at = from; at < feed_to;) {
      const uint64_t piece = std::min<uint64_t>(feed_to - at, 1 + random() % largest);
      scan_function(&scan, stream.data() + at, static_cast<size_t>(piece));
      at += piece;
    }
    EXPECT_EQ(scan.at, feed_to);
    all.insert(all.end(), starts.begin(), starts.begin() + scan.found);
  }
  return all;
}

TEST(PartScan, FindsEveryEndAcrossPiecesAndScans) {
  std::mt19937 random(26);
  for (size_t bytes :
       {size_t{0}, size_t{8}, size_t{9}, size_t{17}, size_t{100}, size_t{1000}, size_t{20000}}) {
    for (int round = 0; round < 20; ++round) {
      const Bytes stream = MakeStream(random, bytes);
      const std::vector<uint64_t> expected = EndsOf(stream);
      for (ScanFunction scan : {&ScanPartEnds, &ScanPartEndsPlain}) {
        for (size_t largest : {size_t{1}, size_t{3}, size_t{9}, size_t{40}, size_t{100000}}) {
          for (unsigned scans : {1u, 2u, 7u}) {
            ASSERT_EQ(ScanShared(stream, scans, largest, scan, random), expected)
                << bytes << " bytes, round " << round << ", pieces up to " << largest << ", "
                << scans << " scans" << (scan == &ScanPartEndsPlain ? ", plain" : "");
          }
        }
      }
    }
  }
}

TEST(PartScan, CountsEndsPastItsRoomButStoresNoMore) {
  Bytes stream;
  for (int i = 0; i < 5; ++i) stream.insert(stream.end(), kEnd.begin(), kEnd.end());
  uint64_t starts[3] = {};
  PartScan scan = StartPartScan(0, 0, stream.size(), starts, 2);
  ScanPartEnds(&scan, stream.data(), stream.size());
  EXPECT_EQ(scan.found, 3u) << "one more than the room: too many";
  EXPECT_EQ(starts[0], 9u);
  EXPECT_EQ(starts[1], 18u);
  EXPECT_EQ(starts[2], 0u) << "nothing stored past the room";
}

// A sync flush's 4 bytes anywhere in the data, against a plain search; and in IDAT chunks,
// in the data only (across chunk boundaries too), never in their headers or CRCs, as far
// as the stream is looked at and the bytes hold it.
TEST(PartScan, FindsASyncFlushInTheDataAndOnlyThere) {
  static const Bytes kFlush = {0x00, 0x00, 0xFF, 0xFF};
  std::mt19937 random(9);
  for (size_t bytes :
       {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{31}, size_t{100}, size_t{5000}}) {
    for (int round = 0; round < 200; ++round) {
      Bytes data(bytes);
      for (uint8_t& b : data) b = static_cast<uint8_t>(random() % 4 == 0 ? 0xFF : random() % 3);
      const bool expected =
          std::search(data.begin(), data.end(), kFlush.begin(), kFlush.end()) != data.end();
      ASSERT_EQ(HoldsSyncFlush(data.data(), data.size()), expected) << bytes << ", " << round;
      ASSERT_EQ(HoldsSyncFlushPlain(data.data(), data.size()), expected) << bytes << ", " << round;
    }
  }
  // IDAT chunks of `sizes` around `data`: the flush in the data across every boundary, or
  // in no data but spread over a header and a CRC.
  auto chunks = [](const Bytes& data, size_t size) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += size) {
      const Bytes piece(data.begin() + static_cast<long>(at),
                        data.begin() + static_cast<long>(std::min(data.size(), at + size)));
      const Bytes chunk = test::Chunk("IDAT", piece);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    const Bytes end = test::Chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
  };
  constexpr uint64_t kAll = UINT64_MAX;
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}}) {
    for (size_t at = 0; at + 4 <= 40; ++at) {
      Bytes data(40, 0x55);
      std::copy(kFlush.begin(), kFlush.end(), data.begin() + static_cast<long>(at));
      const Bytes file = chunks(data, size);
      EXPECT_EQ(LookForSyncFlush(file.data(), file.size(), kAll), FlushLook::found)
          << size << ", at " << at;
      // Only as far as the bytes given hold the chunks; too short before.
      size_t holding = 0;
      for (size_t n = 0; n <= file.size() && !holding; ++n) {
        const FlushLook look = LookForSyncFlush(file.data(), n, kAll);
        if (look == FlushLook::found)
          holding = n;
        else
          EXPECT_EQ(look, FlushLook::too_short) << size << ", at " << at << ", " << n;
      }
      const size_t last_byte = at + 3;  // of the flush, in the data
      const size_t chunk = last_byte / size;
      EXPECT_EQ(holding, chunk * (size + 12) + 8 + last_byte % size + 1) << size << ", at " << at;
      // Only in the chunks that begin within the stream looked at.
      EXPECT_EQ(LookForSyncFlush(file.data(), file.size(), chunk * size + 1), FlushLook::found);
      EXPECT_EQ(LookForSyncFlush(file.data(), file.size(), chunk * size), FlushLook::none)
          << size << ", at " << at;
    }
  }
  // Chunk lengths and CRCs of zeros and FF bytes, with no flush in the data.
  const Bytes empty_ones = chunks(Bytes(20, 0xFF), 1);
  Bytes crafted;
  for (const Bytes& chunk : {test::Chunk("IDAT", {0xFF, 0xFF}), test::Chunk("IDAT", {}),
                             test::Chunk("IDAT", {0x00}), test::Chunk("IEND", {})}) {
    crafted.insert(crafted.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(LookForSyncFlush(empty_ones.data(), empty_ones.size(), kAll), FlushLook::none);
  EXPECT_EQ(LookForSyncFlush(crafted.data(), crafted.size(), kAll), FlushLook::none);
  // After the image data, nothing counts.
  Bytes after = chunks(Bytes(10, 0x55), 64);
  const Bytes text = test::Chunk("tEXt", kFlush);
  after.insert(after.end() - 12, text.begin(), text.end());
  EXPECT_EQ(LookForSyncFlush(after.data(), after.size(), kAll), FlushLook::none);
}

TEST(PartPlan, EqualPartsOrNone) {
  const struct {
    uint32_t height;
    uint32_t ends;
    bool parts;
    uint32_t rows;
  } cases[] = {
      {4096, 11, true, 342}, {4096, 0, false, 0}, {1, 0, false, 0},        {2, 1, true, 1},
      {2, 2, false, 0},      {9, 3, false, 0},  // four parts of 3 rows would leave none
      {9, 2, true, 3},       {10, 3, true, 3},    {65535, 65534, true, 1},
  };
  for (const auto& c : cases) {
    PartPlan plan{};
    ASSERT_EQ(PlanParts(c.height, c.ends, &plan), c.parts) << c.height << " rows, " << c.ends;
    if (c.parts) {
      EXPECT_EQ(plan.parts, c.ends + 1);
      EXPECT_EQ(plan.rows_per_part, c.rows) << c.height << " rows, " << c.ends << " ends";
    }
  }
}

TEST(PartPlan, OnlyDeflateWithAWindowForTheDataAndNoDictionary) {
  const struct {
    uint8_t cmf;
    uint8_t flg;
    uint64_t filtered;
    bool takes;
  } cases[] = {
      {0x78, 0x9C, 1 << 30, true}, {0x78, 0x01, 100, true},  {0x78, 0xDA, 40000, true},
      {0x78, 0x5E, 1, true},       {0x78, 0x9D, 100, false},  // the check is wrong
      {0x78, 0xBB, 100, false},    // a preset dictionary, the check right
      {0x68, 0x81, 16384, true},   // a 16 KiB window that holds the data
      {0x68, 0x81, 16385, false},  // and one that does not
      {0x08, 0x1D, 256, true},     // 256 bytes
      {0x08, 0x1D, 257, false},    {0x79, 0x9C, 100, false},  // method 9
      {0x88, 0x98, 100, false},                               // CINFO 8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartsTakeHeader(c.cmf, c.flg, c.filtered), c.takes)
        << std::hex << int{c.cmf} << " " << int{c.flg} << std::dec << ", " << c.filtered;
  }
}

// --- the IDAT chunks ------------------------------------------------------------------------

FileReader ReaderOf(const Bytes& file) {
  return test::MemoryFileReader(file);
}

struct Indexed {
  std::vector<IdatChunk> chunks;
  IdatIndex index;
};

// The file's IDAT chunks indexed from its first one; `ok` is what the index said.
Indexed IndexOf(const Bytes& file, bool* ok, uint32_t capacity = 100000) {
  Indexed indexed;
  indexed.chunks.resize(capacity);
  indexed.index = IdatIndex{indexed.chunks.data(), capacity, 0, 0, 0};
  *ok =
      IndexIdatChunks(ReaderOf(file), test::ChunkOffset(file, "IDAT"), 0x7FFFFFFF, &indexed.index);
  return indexed;
}

// Image data cut into small parts, as the write makes them, for a block of each kind.
std::vector<Bytes> PartedFiles() {
  std::vector<Bytes> files;
  // 75,300, 120,200 and 180,200 bytes of filtered data: 3, 5 and 8 parts.
  for (uint16_t bits : {uint16_t{1}, uint16_t{8}, uint16_t{24}}) {
    const uint16_t width = bits == 1 ? 2000 : bits == 8 ? 600 : 300;
    HGLOBAL block = test::MakeFilledBlock(bits, width, bits == 1 ? 300 : 200, bits, true);
    files.push_back(test::FileWithCut(block, {16 << 10, 20 << 10}));
    GlobalFree(block);
  }
  return files;
}

// The chunk sizes the files are cut into: the write's, tiny ones, empty ones among them.
const std::vector<std::vector<size_t>> kChunkings = {{8192}, {1}, {7, 0, 3}, {0, 9}, {100000}};

TEST(IdatChunks, TheIndexAndTheStreamAreTheFilesAcrossEveryChunking) {
  std::mt19937 random(5);
  for (const Bytes& parted : PartedFiles()) {
    ASSERT_FALSE(parted.empty());
    for (const std::vector<size_t>& sizes : kChunkings) {
      const Bytes file = test::Rechunked(parted, sizes);
      const std::vector<test::PngChunk> chunks = test::SplitChunks(file);
      const Bytes stream = test::JoinIdat(chunks);
      bool ok = false;
      const Indexed indexed = IndexOf(file, &ok);
      ASSERT_TRUE(ok);
      const IdatIndex& index = indexed.index;
      ASSERT_EQ(index.count,
                std::count_if(chunks.begin(), chunks.end(),
                              [](const test::PngChunk& c) { return c.type == "IDAT"; }));
      EXPECT_EQ(index.stream_bytes, stream.size());
      EXPECT_EQ(index.end_at, test::ChunkOffset(file, "IEND"));
      for (int round = 0; round < 50; ++round) {
        const uint64_t from = random() % (stream.size() + 1);
        const uint64_t to = from + random() % (stream.size() - from + 1);
        StreamReader reader = ReadStream(index, ReaderOf(file), from, to);
        Bytes got;
        uint8_t buffer[37];
        for (size_t piece = 1; piece > 0;) {
          ASSERT_TRUE(NextStreamPiece(&reader, buffer, 1 + random() % sizeof buffer, &piece));
          got.insert(got.end(), buffer, buffer + piece);
        }
        ASSERT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + static_cast<long>(from),
                               stream.begin() + static_cast<long>(to)))
            << "stream bytes " << from << " to " << to;
      }
    }
  }
}

// The chunks shared out among `scans` scans, each checking and scanning its own: the part
// ends they find together; `ok` false when any scan failed.
std::vector<uint64_t> CheckAndScanShared(const Bytes& file, const IdatIndex& index, unsigned scans,
                                         bool* ok) {
  std::vector<uint64_t> all;
  *ok = true;
  uint8_t buffer[64];
  for (unsigned k = 0; k < scans; ++k) {
    const auto first = static_cast<uint32_t>(uint64_t{index.count} * k / scans);
    const auto end = static_cast<uint32_t>(uint64_t{index.count} * (k + 1) / scans);
    const uint64_t from = first < index.count ? index.chunks[first].stream_at : index.stream_bytes;
    const uint64_t to = end < index.count ? index.chunks[end].stream_at : index.stream_bytes;
    std::vector<uint64_t> starts(1000);
    PartScan scan = StartPartScan(from, from, to, starts.data(), 1000);
    *ok =
        CheckAndScanChunks(index, ReaderOf(file), first, end, buffer, sizeof buffer, &scan) && *ok;
    all.insert(all.end(), starts.begin(), starts.begin() + scan.found);
  }
  return all;
}

TEST(IdatChunks, TheScanFindsThePartsThatTheWriteMadeAndEveryWrongCrc) {
  for (const Bytes& parted : PartedFiles()) {
    for (const std::vector<size_t>& sizes : kChunkings) {
      const Bytes file = test::Rechunked(parted, sizes);
      const std::vector<size_t> starts = test::PartStarts(test::JoinIdat(test::SplitChunks(file)));
      ASSERT_GT(starts.size(), 2u);
      const std::vector<uint64_t> expected(starts.begin() + 1, starts.end());
      bool ok = false;
      const Indexed indexed = IndexOf(file, &ok);
      ASSERT_TRUE(ok);
      for (unsigned scans : {1u, 3u, 50u}) {
        EXPECT_EQ(CheckAndScanShared(file, indexed.index, scans, &ok), expected) << scans;
        EXPECT_TRUE(ok);
      }
      // A byte of a chunk's data or CRC changed: its scan says so.
      for (uint32_t c = 0; c < indexed.index.count; c += 1 + indexed.index.count / 7) {
        const IdatChunk& chunk = indexed.index.chunks[c];
        for (uint64_t at : {chunk.data_at, chunk.data_at + chunk.length}) {
          Bytes damaged = file;
          damaged[at] ^= 0x10;
          CheckAndScanShared(damaged, indexed.index, 3, &ok);
          EXPECT_FALSE(ok) << "chunk " << c << ", byte " << at - chunk.data_at;
        }
      }
      // The file cut short inside its last IDAT chunk.
      const Bytes cut(file.begin(), file.begin() + static_cast<long>(indexed.index.end_at - 2));
      CheckAndScanShared(cut, indexed.index, 2, &ok);
      EXPECT_FALSE(ok) << "a file cut short";
    }
  }
}

TEST(IdatChunks, TheIndexRefusesWhatItCannotHold) {
  const Bytes parted = test::Rechunked(PartedFiles()[2], {1000});
  bool ok = false;
  const size_t chunks = IndexOf(parted, &ok).index.count;
  ASSERT_TRUE(ok);
  IndexOf(parted, &ok, static_cast<uint32_t>(chunks));
  EXPECT_TRUE(ok) << "room for every chunk";
  IndexOf(parted, &ok, static_cast<uint32_t>(chunks - 1));
  EXPECT_FALSE(ok) << "one chunk too many";
  // A file that ends with its image data, without the chunk after it.
  const size_t iend = test::ChunkOffset(parted, "IEND");
  IndexOf(Bytes(parted.begin(), parted.begin() + static_cast<long>(iend) + 7), &ok);
  EXPECT_FALSE(ok) << "no chunk after the image data";
  // A length longer than libpng takes.
  std::vector<IdatChunk> chunks_room(10);
  IdatIndex index{chunks_room.data(), 10, 0, 0, 0};
  EXPECT_FALSE(IndexIdatChunks(ReaderOf(parted), test::ChunkOffset(parted, "IDAT"), 999, &index));
}

}  // namespace
}  // namespace kvt
