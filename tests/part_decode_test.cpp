// One independent part inflated alone: every part of the write's files, in every IDAT
// chunking and through buffers of every size, gives its rows of the one-stream inflate and
// Adler-32s that combine to the stream's; a part taken from anywhere but its own start and
// end, or for other rows, is refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "blocks.h"
#include "image_parts.h"
#include "part_decode.h"
#include "parts_files.h"
#include "png_chunks.h"

namespace kvt {
namespace {

using Bytes = std::vector<uint8_t>;

void* Allocate(void*, size_t bytes) {
  return std::malloc(bytes);
}
void Release(void*, void* memory) {
  std::free(memory);
}

// A file cut into parts, indexed, with its parts' starts and the one-stream inflate.
struct Parted {
  Bytes file;
  std::vector<IdatChunk> chunks;
  IdatIndex index;
  std::vector<uint64_t> starts;  // of every part, the first after the zlib header
  Bytes data;                    // the one-stream inflate
  size_t row;                    // filtered bytes of a row
  uint32_t height;
  PartPlan plan;
};

Parted MakeParted(uint16_t bits, uint16_t width, uint16_t height, const ImageCut& cut,
                  const std::vector<size_t>& chunking) {
  Parted p;
  HGLOBAL block = test::MakeFilledBlock(bits, width, height, bits + width, true);
  p.file = test::Rechunked(test::FileWithCut(block, cut), chunking);
  GlobalFree(block);
  p.chunks.resize(p.file.size());
  p.index = IdatIndex{p.chunks.data(), static_cast<uint32_t>(p.chunks.size()), 0, 0, 0};
  const FileReader file = test::MemoryFileReader(p.file);
  EXPECT_TRUE(IndexIdatChunks(file, test::ChunkOffset(p.file, "IDAT"), 0x7FFFFFFF, &p.index));
  const Bytes stream = test::JoinIdat(test::SplitChunks(p.file));
  for (size_t start : test::PartStarts(stream)) p.starts.push_back(start);
  p.data = test::Inflate(stream);
  p.row = (size_t{bits} * width + 7) / 8 + 1;
  p.height = height;
  EXPECT_TRUE(PlanParts(height, static_cast<uint32_t>(p.starts.size() - 1), &p.plan));
  return p;
}

// The rows a part gives, in order; `first` counts them.
struct Collected {
  Bytes bytes;
  uint32_t next_first = 0;
  size_t row = 0;
  bool in_order = true;
};

bool Collect(void* opaque, uint8_t* rows, uint32_t first, uint32_t count) {
  auto* c = static_cast<Collected*>(opaque);
  c->in_order = c->in_order && first == c->next_first;
  c->next_first = first + count;
  c->bytes.insert(c->bytes.end(), rows, rows + count * c->row);
  return true;
}

struct Buffers {
  size_t input;
  uint32_t output_rows;
};

// Part `p` decoded from stream bytes [from, to) as `rows` rows.
PartOutcome Decode(Parted& parted, uint64_t from, uint64_t to, bool last, uint32_t rows,
                   const Buffers& buffers, Collected* collected) {
  Bytes input(buffers.input), output(buffers.output_rows * parted.row);
  PartJob job{};
  job.index = &parted.index;
  job.file = test::MemoryFileReader(parted.file);
  job.from = from;
  job.to = to;
  job.last = last;
  job.rows = rows;
  job.row = parted.row;
  job.input = input.data();
  job.input_bytes = input.size();
  job.output = output.data();
  job.output_rows = buffers.output_rows;
  job.inflate.allocate = Allocate;
  job.inflate.release = Release;
  collected->row = parted.row;
  return DecodePart(job, {Collect, collected});
}

uint32_t RowsOf(const Parted& parted, uint32_t part) {
  const uint32_t first = part * parted.plan.rows_per_part;
  return std::min(parted.plan.rows_per_part, parted.height - first);
}

uint64_t EndOf(const Parted& parted, uint32_t part) {
  return part + 1 < parted.starts.size() ? parted.starts[part + 1] : parted.index.stream_bytes - 4;
}

TEST(PartDecode, EveryPartGivesItsRowsAndTheAdlerCombines) {
  for (uint16_t bits : {uint16_t{1}, uint16_t{8}, uint16_t{24}}) {
    for (const std::vector<size_t>& chunking :
         std::vector<std::vector<size_t>>{{8192}, {1}, {5, 0, 2}}) {
      Parted parted = MakeParted(bits, bits == 1 ? 2000 : 400, 150, {8 << 10, 12 << 10}, chunking);
      ASSERT_GE(parted.plan.parts, 3u);
      for (const Buffers& buffers : {Buffers{65536, 64}, Buffers{1, 1}, Buffers{7, 3}}) {
        SCOPED_TRACE(testing::Message()
                     << bits << " bits, " << chunking.size() << " sizes, " << buffers.input
                     << " input bytes, " << buffers.output_rows << " rows of output");
        Bytes all;
        uLong adler = adler32(0, nullptr, 0);
        for (uint32_t p = 0; p < parted.plan.parts; ++p) {
          Collected collected;
          const PartOutcome outcome =
              Decode(parted, parted.starts[p], EndOf(parted, p), p + 1 == parted.plan.parts,
                     RowsOf(parted, p), buffers, &collected);
          ASSERT_EQ(outcome.fault, PartFault::none)
              << "part " << p << ": " << PartFaultName(outcome.fault) << ", "
              << InflateDeclineName(outcome.decline);
          EXPECT_TRUE(collected.in_order);
          EXPECT_EQ(adler32(1, collected.bytes.data(), static_cast<uInt>(collected.bytes.size())),
                    outcome.adler);
          adler =
              adler32_combine(adler, outcome.adler, static_cast<z_off_t>(collected.bytes.size()));
          all.insert(all.end(), collected.bytes.begin(), collected.bytes.end());
        }
        EXPECT_EQ(all, parted.data);
        const Bytes stream = test::JoinIdat(test::SplitChunks(parted.file));
        const size_t trailer = stream.size() - 4;
        EXPECT_EQ(adler, uLong{stream[trailer]} << 24 | uLong{stream[trailer + 1]} << 16 |
                             uLong{stream[trailer + 2]} << 8 | stream[trailer + 3]);
      }
    }
  }
}

// A part taken with any of its bounds or its rows wrong is refused; the reason is the one
// the data gives, and the refusal never depends on the buffers.
TEST(PartDecode, APartAnywhereButWhereItIsIsRefused) {
  Parted parted = MakeParted(24, 400, 150, {8 << 10, 12 << 10}, {8192});
  const uint32_t last = parted.plan.parts - 1;
  for (uint32_t p = 0; p <= last; ++p) {
    const uint64_t from = parted.starts[p], to = EndOf(parted, p);
    const uint32_t rows = RowsOf(parted, p);
    const bool is_last = p == last;
    const struct {
      const char* name;
      uint64_t from, to;
      bool last;
      uint32_t rows;
    } cases[] = {
        {"one row more", from, to, is_last, rows + 1},
        {"one row fewer", from, to, is_last, rows - 1},
        {"a byte early", from - 1, to, is_last, rows},
        {"a byte late", from + 1, to, is_last, rows},
        {"ending a byte early", from, to - 1, is_last, rows},
        {"ending a byte late", from, to + 1, is_last, rows},
        {"as the other kind of part", from, to, !is_last, rows},
    };
    for (const auto& c : cases) {
      for (const Buffers& buffers : {Buffers{65536, 64}, Buffers{3, 1}}) {
        Collected collected;
        const PartOutcome outcome =
            Decode(parted, c.from, c.to, c.last, c.rows, buffers, &collected);
        EXPECT_NE(outcome.fault, PartFault::none) << "part " << p << ", " << c.name;
      }
    }
  }
  // A segment that is not a part's first, inflated from its start: its distances reach
  // into the segment before.
  const Bytes stream = test::JoinIdat(test::SplitChunks(parted.file));
  static const uint8_t kFlush[] = {0x00, 0x00, 0xFF, 0xFF};
  const auto flush = std::search(stream.begin() + static_cast<long>(parted.starts[1]), stream.end(),
                                 std::begin(kFlush), std::end(kFlush));
  ASSERT_NE(flush, stream.end());
  const auto segment = static_cast<uint64_t>(flush - stream.begin()) + sizeof kFlush;
  ASSERT_LT(segment, parted.starts[2]) << "a segment begins inside the second part";
  Collected collected;
  const PartOutcome outcome = Decode(parted, segment, parted.starts[2], false, RowsOf(parted, 1),
                                     Buffers{65536, 64}, &collected);
  EXPECT_EQ(outcome.fault, PartFault::inflate);
  EXPECT_EQ(outcome.decline, InflateDecline::distance_too_far_back);
}

}  // namespace
}  // namespace kvt
