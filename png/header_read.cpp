// The header chunks of a PNG file, as the information query and the read both take them,
// through a read function of our own that keeps libpng from reading what the module
// never uses.
#include "header_read.h"

#include <algorithm>
#include <cstring>

#include "chunk_rules.h"
#include "input_file.h"

namespace kvt {
namespace {

constexpr uint64_t kSignatureBytes = 8;
constexpr uint64_t kChunkHeaderBytes = 8;  // length and name
constexpr uint64_t kChunkCrcBytes = 4;

static_assert(sizeof PngFile::header == kChunkHeaderBytes);

// Looks at the chunk headers among the `length` bytes just read.  libpng's chunk handlers
// refuse a chunk ahead of IHDR ("missing IHDR"), but a chunk handled as unknown is skipped
// without that check: skipping the chunks never read would make good a file that libpng
// refuses, so one of them is refused here while IHDR is still ahead.  A header may be
// split over several reads; its bytes are gathered until it is whole.
void WatchChunkHeaders(png_structp png, PngFile* file, png_const_bytep data, size_t length) {
  const uint64_t start = file->position;
  const uint64_t end = start + length;
  file->position = end;
  while (!file->ihdr_passed) {
    const uint64_t header_end = file->next_header + kChunkHeaderBytes;
    const uint64_t from = std::max(start, file->next_header);
    const uint64_t to = std::min(end, header_end);
    if (from >= to) return;
    std::memcpy(file->header + (from - file->next_header), data + (from - start),
                static_cast<size_t>(to - from));  // at most a header
    if (to < header_end) return;
    png_const_bytep name = file->header + 4;
    if (std::memcmp(name, "IHDR", 4) == 0) {
      file->ihdr_passed = true;
    } else if (IsNeverRead(name)) {
      png_error(png, "missing IHDR");
    } else {
      file->next_header = header_end + png_get_uint_32(file->header) + kChunkCrcBytes;
    }
  }
}

// libpng's default read function, which raises "Read Error" on a short read, plus the
// watch above.
void ReadFromStream(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<PngFile*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, file->stream) != length) png_error(png, "Read Error");
  if (!file->ihdr_passed) WatchChunkHeaders(png, file, data, length);
}

// The chunks the module never reads handled as unknown and skipped, and the cap on the
// others' buffers (chunk_rules.h).
void LimitWhatChunksCanCost(png_structp png) {
  png_set_chunk_malloc_max(png, kLargestAncillaryChunk);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kChunksNeverRead, kChunksNeverReadCount);
  static_assert(sizeof(png_byte) == sizeof(uint8_t));
}

constexpr uint16_t kDeepestDibDepth = 24;

bool BlockCanHold(const PngHeader& header) {
  if (header.width > kLargestDibDimension || header.height > kLargestDibDimension) return false;
  return DibBlockSize(header.width, header.height, header.depth) <= kLargestDibBlock;
}

}  // namespace

Outcome OpenPngFile(const char* path, PngFile* file) {
  *file = PngFile{};
  file->next_header = kSignatureBytes;
  if (path) OpenInputFile(path, &file->stream);
  return file->stream ? NoError : OpenError;
}

Outcome RewindPngFile(const char* path, PngFile* file) {
  FILE* stream = file->stream;
  if (!stream || std::fseek(stream, 0, SEEK_SET) != 0) {
    ClosePngFile(file);
    return OpenPngFile(path, file);
  }
  std::clearerr(stream);
  *file = PngFile{};
  file->stream = stream;
  file->next_header = kSignatureBytes;
  return NoError;
}

void ClosePngFile(PngFile* file) {
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
}

Outcome ReadPngHeader(PngContext* context, PngFile* file, PngHeader* header) {
  png_structp png = context->png;
  png_infop info = context->info;
  LimitWhatChunksCanCost(png);
  png_set_read_fn(png, file, ReadFromStream);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->color_type = png_get_color_type(png, info);
  const unsigned depth = unsigned{header->bit_depth} * png_get_channels(png, info);
  header->depth = static_cast<uint16_t>(depth > kDeepestDibDepth ? kDeepestDibDepth : depth);

  png_colorp entries = nullptr;
  int count = 0;
  if (!png_get_PLTE(png, info, &entries, &count) || count <= 0) {
    entries = nullptr;
    count = 0;
  }
  // png_color is three bytes, red, green, blue: the layout of a triplet palette.
  static_assert(sizeof(png_color) == 3);
  GetPngImagePalette(header->depth, reinterpret_cast<const uint8_t*>(entries),
                     static_cast<unsigned>(count), header->palette);

  return BlockCanHold(*header) ? NoError : MemoryError;
}

HGLOBAL CreatePngDib(const PngHeader& header) {
  return CreateDib(static_cast<uint16_t>(header.width), static_cast<uint16_t>(header.height),
                   header.palette, header.depth);
}

HGLOBAL CreatePngDibHeader(const PngHeader& header) {
  return CreateDibHeader(static_cast<uint16_t>(header.width), static_cast<uint16_t>(header.height),
                         header.palette, header.depth);
}

}  // namespace kvt
