/*
 * Checks a written PNG file against the DIB block it was made from and describes the first
 * difference, or returns the empty text. It works inwards from the chunk sequence to the IHDR
 * fields, the palette and the unfiltered rows. The order matters: chunks 0 and 1 are taken by
 * position as IHDR and PLTE, which holds only once the sequence has matched. An exception thrown
 * on the way becomes the returned text.
 */
#include "written_file.h"

#include <exception>

#include "blocks.h"
#include "dib_layout.h"
#include "dib_model.h"
#include "png_chunks.h"

namespace kvt::test {
namespace {

std::string Compare(const char* what, uint64_t actual, uint64_t expected) {
  if (actual == expected) return "";
  return std::string(what) + " " + std::to_string(actual) + ", expected " +
         std::to_string(expected);
}

std::string ChunkSequenceDifference(const std::vector<PngChunk>& chunks, bool indexed) {
  std::vector<std::string> types;
  for (const PngChunk& chunk : chunks) {
    if (!chunk.crc_ok) return "the " + chunk.type + " chunk has a bad CRC";
    // Neighbouring IDAT chunks fold into one entry, so their number does not matter. IDAT chunks
    // split by another chunk, or a repeated chunk of another type, stay visible and fail the
    // comparison.
    if (types.empty() || types.back() != chunk.type || chunk.type != "IDAT") {
      types.push_back(chunk.type);
    }
  }
  std::vector<std::string> expected = {"IHDR"};
  if (indexed) expected.push_back("PLTE");
  expected.insert(expected.end(), {"IDAT", "IEND"});
  if (types != expected) {
    std::string seen;
    for (const std::string& type : types) seen += " " + type;
    return "the chunks are" + seen + "; expected IHDR, " + (indexed ? "PLTE, " : "") +
           "IDAT..., IEND";
  }
  size_t idat_seen = 0;
  size_t idat_count = 0;
  for (const PngChunk& chunk : chunks) idat_count += chunk.type == "IDAT";
  for (const PngChunk& chunk : chunks) {
    // Passes over other chunks and the last IDAT, which may have any size. With three IDAT chunks
    // the first two must hold 8192 bytes each; the count moves only on IDAT, because || stops at
    // the first true test.
    if (chunk.type != "IDAT" || ++idat_seen == idat_count) continue;
    if (chunk.data.size() != 8192) return Compare("IDAT chunk of", chunk.data.size(), 8192);
  }
  if (!chunks.back().data.empty()) return "IEND is not empty";
  return "";
}

// Up to 8 bits per pixel the file must be indexed at the block's own depth; above that it must be
// 8-bit truecolour. A 4-bit block so expects depth 4 and colour type 3, a 24-bit block depth 8 and
// colour type 2.
std::string IhdrDifference(const std::vector<uint8_t>& data, const BITMAPINFOHEADER& h) {
  const bool indexed = h.biBitCount <= 8;
  const IhdrFields ihdr = ParseIhdr(data);
  for (const std::string& difference :
       {Compare("IHDR width", ihdr.width, static_cast<uint32_t>(h.biWidth)),
        Compare("IHDR height", ihdr.height, static_cast<uint32_t>(h.biHeight)),
        Compare("IHDR bit depth", ihdr.bit_depth, indexed ? h.biBitCount : 8u),
        Compare("IHDR colour type", ihdr.color_type, indexed ? 3u : 2u),
        Compare("IHDR compression", ihdr.compression, 0), Compare("IHDR filter", ihdr.filter, 0),
        Compare("IHDR interlace", ihdr.interlace, 0)}) {
    if (!difference.empty()) return difference;
  }
  return "";
}

}  // namespace

std::string WrittenFileDifference(const std::vector<uint8_t>& file,
                                  const std::vector<uint8_t>& block,
                                  std::vector<uint8_t>* filters) {
  const BITMAPINFOHEADER h = HeaderOf(block);
  const bool indexed = h.biBitCount <= 8;
  try {
    const std::vector<PngChunk> chunks = SplitChunks(file);
    std::string difference = ChunkSequenceDifference(chunks, indexed);
    if (difference.empty()) difference = IhdrDifference(chunks[0].data, h);
    if (!difference.empty()) return difference;
    if (indexed && chunks[1].data != ExpectedPalette(block)) return "PLTE is not the colour table";
    const size_t row_bytes = PackedRowBytes(h.biBitCount, static_cast<uint64_t>(h.biWidth));
    std::vector<uint8_t> row_filters;
    // PNG filters look back by whole bytes: 1 for indexed rows, even where several pixels share a
    // byte, and 3 for RGB.
    const std::vector<std::vector<uint8_t>> rows =
        Unfilter(Inflate(JoinIdat(chunks)), row_bytes, indexed ? 1 : 3,
                 static_cast<size_t>(h.biHeight), &row_filters);
    const std::vector<std::vector<uint8_t>> expected = ExpectedRows(block);
    for (size_t y = 0; y < rows.size(); ++y) {
      for (size_t i = 0; i < row_bytes; ++i) {
        if (rows[y][i] == expected[y][i]) continue;
        return "image row " + std::to_string(y) + ", byte " + std::to_string(i) + ": " +
               std::to_string(rows[y][i]) + ", expected " + std::to_string(expected[y][i]);
      }
    }
    // Reached only when all rows match; after a difference or an exception `*filters` keeps what
    // it held.
    if (filters) *filters = row_filters;
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace kvt::test
