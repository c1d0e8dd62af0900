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

std::vector<uint8_t> StreamWithCut(HGLOBAL block, const ImageCut& cut, unsigned threads) {
  TempDir dir;
  const std::string path = dir.Path("stream.png");
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return {};
  // Behind a signature, so that the chunk walker takes the IDAT chunks apart.
  const std::vector<uint8_t> signature = PngSignature();
  std::fwrite(signature.data(), 1, signature.size(), file);
  const BITMAPINFOHEADER h = HeaderOf(block);
  uint8_t** rows = CreateRowPointers(GlobalLock(block));
  const ImageRows image{rows, static_cast<uint32_t>(h.biWidth), static_cast<uint32_t>(h.biHeight),
                        h.biBitCount};
  const bool written =
      rows && WriteImageData(image, file, threads, cut) == ImageDataResult::written;
  FreeRowPointers(rows);
  GlobalUnlock(block);
  if (std::fclose(file) != 0 || !written) return {};
  return JoinIdat(SplitChunks(ReadFile(path)));
}

namespace {

// `file`'s chunks with the IDAT chunks replaced by `idat`, cut as `sizes` says.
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

}  // namespace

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

}  // namespace kvt::test
