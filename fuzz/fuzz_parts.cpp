// Fuzz target: the read part by part of the module's own files, made from the input.
//
// The input picks a block (bit count, size, pixels), a cut of its image data into
// segments and parts, the sizes of its IDAT chunks, and damages: bytes of the stream
// changed, added or removed (the CRCs made right again), bytes of the file changed (the
// CRC left wrong), a part's end put anywhere, the file cut short, each anywhere or near a
// part's start.  The file comes from the write's own image-data function
// (parts_files.h).  It is read three ways: with the parts forced (on three threads,
// whatever the image's size), by the one-stream path alone, and by libpng's path alone;
// all give the same outcome and the same block byte for byte.  An undamaged file of two
// parts or more must be read part by part, but where it has more IDAT chunks than the
// read indexes (kMostChunks).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks.h"
#include "fuzz_support.h"
#include "image_parts.h"
#include "parts_files.h"
#include "parts_read.h"
#include "png_builder.h"
#include "png_chunks.h"
#include "seams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The input read a field at a time; zeros once it is used up.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  uint32_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() { return Byte() | Byte() << 8; }
  uint32_t Long() { return Word() | Word() << 16; }
};

enum Damage : uint8_t { flip_in_stream, flip_in_file, insert, erase, part_end, cut, kDamages };

// The stream offset a damage aims at: anywhere, or near a part's start.
size_t Aim(Input& in, const Bytes& stream) {
  const uint32_t where = in.Long();
  if (where & 1) {
    const std::vector<size_t> starts = kvt::test::PartStarts(stream);
    const size_t start = starts[(where >> 1) % starts.size()];
    const long near = static_cast<long>(start) + static_cast<long>((where >> 16) % 24) - 12;
    return static_cast<size_t>(std::clamp<long>(near, 0, static_cast<long>(stream.size()) - 1));
  }
  return (where >> 1) % stream.size();
}

// The file the input describes; `*damaged` tells whether anything was done to it.
Bytes MakeFile(Input& in, bool* damaged) {
  static constexpr uint16_t kBits[] = {1, 4, 8, 24};
  const uint16_t bits = kBits[in.Byte() % 4];
  const auto width = static_cast<uint16_t>(1 + in.Word() % (bits == 1 ? 1600 : 200));
  const auto height = static_cast<uint16_t>(2 + in.Byte() % 60);
  const uint32_t seed = in.Long();
  HGLOBAL block = kvt::test::MakeFilledBlock(bits, width, height, seed, seed & 1);
  const uint64_t filtered = ((uint64_t{bits} * width + 7) / 8 + 1) * height;
  const kvt::ImageCut image_cut{1 + in.Word() % filtered, 1 + in.Word() % filtered};
  const Bytes written = kvt::test::FileWithCut(block, image_cut, 1 + in.Byte() % 4);
  GlobalFree(block);
  FUZZ_CHECK(!written.empty(), "the write of the block failed");
  std::vector<size_t> sizes;
  for (uint32_t n = 1 + in.Byte() % 3; n > 0; --n) sizes.push_back(in.Word() % 3000);
  if (*std::max_element(sizes.begin(), sizes.end()) == 0) sizes.push_back(1);
  Bytes stream = kvt::test::JoinIdat(kvt::test::SplitChunks(written));
  Bytes file = kvt::test::WithImageData(written, stream, sizes);
  *damaged = false;
  for (uint32_t n = in.Byte() % 4; n > 0 && !stream.empty(); --n) {
    const auto damage = static_cast<Damage>(in.Byte() % kDamages);
    const size_t at = Aim(in, stream);
    const auto value = static_cast<uint8_t>(in.Byte() | 1);
    *damaged = true;
    switch (damage) {
      case flip_in_stream:
        stream[at] ^= value;
        break;
      case insert:
        stream.insert(stream.begin() + static_cast<long>(at), value);
        break;
      case erase:
        stream.erase(stream.begin() + static_cast<long>(at));
        break;
      case part_end:
        stream.insert(stream.begin() + static_cast<long>(at), std::begin(kvt::kPartEnd),
                      std::end(kvt::kPartEnd));
        break;
      case flip_in_file:
      case cut:
      case kDamages:
        break;
    }
    file = kvt::test::WithImageData(written, stream, sizes);
    if (damage == flip_in_file) file[8 + at % (file.size() - 8)] ^= value;
    if (damage == cut) file.resize(8 + at % (file.size() - 8));
  }
  return file;
}

struct Read {
  kvt::test::Returned block;
  bool parts;  // read part by part
};

Read ReadOnce(const char* path) {
  const uint64_t before = kvt::PartsReadsDone();
  Read read{kvt::test::Take(PNGReadGraphicFile(path)), false};
  read.parts = kvt::PartsReadsDone() > before;
  return read;
}

void CheckSame(const Read& read, const Read& judge, const char* what) {
  FUZZ_CHECK(read.block.outcome == judge.block.outcome, std::string(what) + ": another outcome");
  FUZZ_CHECK(read.block.bytes == judge.block.bytes, std::string(what) + ": another block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvt::fuzz;
  Input in{data, size};
  bool damaged = false;
  const Bytes file = MakeFile(in, &damaged);
  const char* path = PathHoldingBytes(file.data(), file.size());
  const kvt::test::Holdings before = kvt::test::Now();

  kvt::ForcePartsReads(true);
  const Read parts = ReadOnce(path);
  kvt::ForcePartsReads(false);
  kvt::ForbidPartsReads(true);
  const Read one_stream = ReadOnce(path);
  kvt::ForbidPartsReads(false);
  kvt::ForceLibpngReads(true);
  const Read judge = ReadOnce(path);
  kvt::ForceLibpngReads(false);

  CheckSame(parts, judge, "the read by parts");
  CheckSame(one_stream, judge, "the one-stream read");
  FUZZ_CHECK(!parts.parts || parts.block.present, "the parts decided a failure");
  // An undamaged file of two parts or more, in no more IDAT chunks than the read indexes.
  if (!damaged) {
    const std::vector<kvt::test::PngChunk> chunks = kvt::test::SplitChunks(file);
    const auto idat = std::count_if(chunks.begin(), chunks.end(),
                                    [](const kvt::test::PngChunk& c) { return c.type == "IDAT"; });
    if (idat <= kvt::kMostChunks && kvt::test::PartStarts(kvt::test::JoinIdat(chunks)).size() > 1) {
      FUZZ_CHECK(parts.parts, std::string("a file of parts not read by parts: ") +
                                  kvt::PartsDeclineName(kvt::LastPartsDecline()));
      FUZZ_CHECK(judge.block.present, "libpng refuses the module's own file");
    }
  }
  CheckNothingLeft(before, "the reads by parts");
  return 0;
}
