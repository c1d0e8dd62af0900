/*
 * Makes PNG files whose image data is written in parts, and damaged copies of them around the
 * places where parts meet. The module's image-data writer produces a bare stream, which
 * WithImageData puts in the place of a file's own IDAT data, in chunks of chosen sizes.
 * BoundaryDamages takes such a file apart again, finds the part starts in the joined stream and
 * changes the stream or the file near each of them. Offsets in the joined stream and in the file
 * differ by the chunk framing, and FileOffsetOf converts from one to the other.
 */
#include "parts_files.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "blocks.h"
#include "dib.h"
#include "kvtpng32.h"
#include "png_builder.h"
#include "png_chunks.h"
#include "test_files.h"

namespace kvt::test {

// Returns an empty vector when the file cannot be opened, written or closed. The block must have a
// positive width and height, as both are cast to unsigned: a height of -1 would become
// 4,294,967,295 rows.
std::vector<uint8_t> StreamWithCut(HGLOBAL block, const ImageCut& cut, unsigned threads) {
  TempDir dir;
  const std::string path = dir.Path("stream.png");
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return {};
  // Behind a signature, so that the chunk walker takes the IDAT chunks apart.
  const std::vector<uint8_t> signature = PngSignature();
  std::fwrite(signature.data(), 1, signature.size(), file);
  const BITMAPINFOHEADER h = HeaderOf(block);
  // The row pointers lead into the locked block, so the lock is held until the write is done and
  // the pointers are freed.
  uint8_t** rows = CreateRowPointers(GlobalLock(block));
  const ImageRows image{rows, static_cast<uint32_t>(h.biWidth), static_cast<uint32_t>(h.biHeight),
                        h.biBitCount};
  const bool written =
      rows && WriteImageData(image, file, threads, cut) == ImageDataResult::written;
  FreeRowPointers(rows);
  GlobalUnlock(block);
  // fclose comes first in the test so that the file is closed even after a failed write. Its
  // result counts too, because buffered bytes may reach the disk only here.
  if (std::fclose(file) != 0 || !written) return {};
  return JoinIdat(SplitChunks(ReadFile(path)));
}

// All of `idat` goes where the first IDAT chunk stood and later IDAT chunks are dropped; the other
// chunks keep their order. Sizes are taken in turn and repeated, and an empty list makes one
// chunk. Sizes {0, 5} cut 12 bytes into chunks of 0, 5, 0, 5, 0 and 2.
std::vector<uint8_t> WithImageData(const std::vector<uint8_t>& file,
                                   const std::vector<uint8_t>& idat,
                                   const std::vector<size_t>& sizes) {
  std::vector<uint8_t> out = PngSignature();
  bool placed = false;
  for (const PngChunk& chunk : SplitChunks(file)) {
    if (chunk.type != "IDAT") {
      const std::vector<uint8_t> whole = Chunk(chunk.type.c_str(), chunk.data);
      out.insert(out.end(), whole.begin(), whole.end());
      continue;
    }
    if (placed) continue;
    placed = true;
    // With nothing but zeros `at` would never advance and the loop below would not end. A zero
    // beside a larger size is fine and makes an empty chunk.
    if (!sizes.empty() && *std::max_element(sizes.begin(), sizes.end()) == 0) {
      throw std::runtime_error("IDAT chunks of no bytes hold nothing");
    }
    size_t at = 0;
    for (size_t turn = 0; at < idat.size(); ++turn) {
      const size_t size = sizes.empty() ? idat.size() : sizes[turn % sizes.size()];
      const size_t take = size < idat.size() - at ? size : idat.size() - at;
      const std::vector<uint8_t> whole =
          Chunk("IDAT", std::vector<uint8_t>(idat.begin() + static_cast<long>(at),
                                             idat.begin() + static_cast<long>(at + take)));
      out.insert(out.end(), whole.begin(), whole.end());
      at += take;
    }
  }
  return out;
}

// The module's normal write supplies the chunks around the image data, and only the stream is
// exchanged. A stream of 20,000 bytes becomes chunks of 8,192, 8,192 and 3,616.
std::vector<uint8_t> FileWithCut(HGLOBAL block, const ImageCut& cut, unsigned threads) {
  TempDir dir;
  const std::string path = dir.Path("module.png");
  if (PNGWriteGraphicFile(path.c_str(), block) != 1) return {};
  const std::vector<uint8_t> stream = StreamWithCut(block, cut, threads);
  if (stream.empty()) return {};
  return WithImageData(ReadFile(path), stream, {8192});
}

std::vector<uint8_t> Rechunked(const std::vector<uint8_t>& file, const std::vector<size_t>& sizes) {
  return WithImageData(file, JoinIdat(SplitChunks(file)), sizes);
}

namespace {

// The file offset of stream byte `at` of `file`'s image data.
size_t FileOffsetOf(const std::vector<uint8_t>& file, size_t at) {
  for (const PngChunk& chunk : SplitChunks(file)) {
    if (chunk.type != "IDAT") continue;
    if (at < chunk.data.size()) return chunk.offset + 8 + at;
    at -= chunk.data.size();
  }
  throw std::runtime_error("no such byte of the image data");
}

}  // namespace

namespace {

size_t ReadMemory(void* opaque, uint64_t offset, void* buffer, size_t bytes) {
  const auto* file = static_cast<const std::vector<uint8_t>*>(opaque);
  // This test comes before the subtraction below, which would wrap round for an offset past the
  // end.
  if (offset >= file->size()) return 0;
  const size_t take = std::min<uint64_t>(bytes, file->size() - offset);
  std::copy_n(file->begin() + static_cast<long>(offset), take, static_cast<uint8_t*>(buffer));
  return take;
}

}  // namespace

// The reader keeps a pointer to `file`, not a copy, so the vector must outlive it and stay
// unchanged in place. The const_cast only fits the opaque pointer; ReadMemory reads through a
// const one.
FileReader MemoryFileReader(const std::vector<uint8_t>& file) {
  return {ReadMemory, const_cast<std::vector<uint8_t>*>(&file)};
}

// Gives 19 files for each part start after the first, and none for a stream of one part. Each such
// start needs at least 10 stream bytes before it and more than 40 from it on, since the offsets
// below are used without a range check.
std::vector<NamedFile> BoundaryDamages(const std::vector<uint8_t>& file) {
  const std::vector<uint8_t> stream = JoinIdat(SplitChunks(file));
  const std::vector<size_t> starts = PartStarts(stream);
  std::vector<NamedFile> out;
  auto with_stream = [&](const std::string& name, const std::vector<uint8_t>& changed) {
    out.push_back({name, WithImageData(file, changed, {8192})});
  };
  for (size_t k = 1; k < starts.size(); ++k) {
    const size_t s = starts[k];
    const std::string part = "part " + std::to_string(k);
    for (const long d : {-9L, -1L, 0L, 1L}) {
      // The cut keeps the file up to, but not including, that stream byte, so 0 keeps the whole
      // part before and -1 loses its last byte.
      const size_t at = FileOffsetOf(file, s + d);
      out.push_back({"cut at " + part + " " + std::to_string(d),
                     std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(at))});
    }
    // The chunks are built anew around the changed stream, so their CRCs agree with it and the
    // damage is left for the inflate or later checks to find.
    for (const long d : {-10L, -9L, -6L, -5L, -2L, -1L, 0L, 1L, 2L, 40L}) {
      std::vector<uint8_t> changed = stream;
      changed[s + d] ^= 0x01;
      with_stream("byte " + std::to_string(d) + " of " + part + " changed, CRC right", changed);
    }
    for (const long d : {-1L, 0L}) {
      std::vector<uint8_t> damaged = file;
      // Changed in the file itself, which leaves the chunk's stored CRC as it was.
      damaged[FileOffsetOf(file, s + d)] ^= 0x01;
      out.push_back({"byte " + std::to_string(d) + " of " + part + " changed, CRC wrong", damaged});
    }
    std::vector<uint8_t> later = stream;
    later.insert(later.begin() + static_cast<long>(s), 0x00);
    with_stream(part + " a byte later", later);
    std::vector<uint8_t> earlier = stream;
    // Drops the last byte of the part before, so this part starts at s - 1.
    earlier.erase(earlier.begin() + static_cast<long>(s - 1));
    with_stream(part + " a byte earlier", earlier);
    static const uint8_t kEnd[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    const size_t middle = (starts[k - 1] + s) / 2;
    std::vector<uint8_t> extra = stream;
    // Halfway between two starts, such as 2,000 for starts at 1,000 and 3,000; everything behind
    // it moves on by nine bytes.
    extra.insert(extra.begin() + static_cast<long>(middle), std::begin(kEnd), std::end(kEnd));
    with_stream("a part's end inside the part before " + part, extra);
  }
  return out;
}

}  // namespace kvt::test
