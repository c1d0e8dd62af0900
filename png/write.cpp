// PNGWriteGraphicFile: a DIB block of 1, 4, 8 or 24 bits as an indexed or truecolour PNG.
//
// The block is checked completely before any file is touched, so a block the module cannot
// write, or one smaller than it claims, never costs the caller a file.  The file is then
// saved through a temporary file (save_file.h): the old file is replaced only once libpng
// has written the whole new one and it is on disk.
//
// Everything the write holds lives in WriteState, so that `finish` releases it on every
// exit, including libpng's longjmp out of WriteBody.
#include <png.h>
#include <zlib.h>

#include <cstring>

#include "dib.h"
#include "kvtpng32.h"
#include "module.h"
#include "save_file.h"

namespace kvt {
namespace {

// The file layout is fixed: these are asked for explicitly so that the files do not change
// with libpng's defaults.  8,192 bytes of compressed data go into every IDAT chunk but the
// last.
constexpr int kCompressionLevel = 6;
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
constexpr size_t kIdatBytes = 8192;

static_assert(sizeof(png_color) == 3, "png_color is a red, green, blue triplet");

struct WriteState {
  const char* file_name;
  HGLOBAL block;
  uint8_t* locked;  // the caller's block while we hold a lock on it
  BITMAPINFOHEADER header;
  png_color palette[256];
  int palette_entries;  // 0 for a truecolour file
  uint8_t** rows;
  SaveFile* save;
};

bool IsWrittenBitCount(uint32_t bit_count) {
  return bit_count == 1 || bit_count == 4 || bit_count == 8 || bit_count == 24;
}

// Whether the block is one this module writes, and holds everything its header declares.
// `size` is the block's size in bytes.  Forms the module does not write give
// UnsupportedFunction; headers that contradict themselves or the block's size give
// MemoryError, as a block that cannot be used at all does.
Outcome CheckBlock(const uint8_t* block, uint64_t size, BITMAPINFOHEADER* header) {
  if (size < sizeof *header) return MemoryError;
  std::memcpy(header, block, sizeof *header);
  if (!IsWrittenBitCount(header->biBitCount) || header->biCompression != BI_RGB) {
    return UnsupportedFunction;
  }
  if (header->biSize < kDibHeaderBytes || header->biWidth < 1 || header->biHeight < 1) {
    return MemoryError;
  }
  // The colour table is read at byte 40 for 2^bits entries, and the rows are found behind
  // biSize + 4 * biClrUsed bytes: only this form makes the two agree.
  const uint32_t entries = DibColorCount(header->biBitCount);
  if (entries && (header->biSize != kDibHeaderBytes || header->biClrUsed != entries)) {
    return MemoryError;
  }
  const uint64_t ahead_of_rows = uint64_t{header->biSize} + 4ull * header->biClrUsed;
  if (ahead_of_rows > size) return MemoryError;
  const uint64_t stride =
      DibStride(header->biBitCount, static_cast<uint64_t>(header->biWidth));  // at least 4
  if (static_cast<uint64_t>(header->biHeight) > (size - ahead_of_rows) / stride) {
    return MemoryError;
  }
  return NoError;
}

void TakePalette(WriteState* state) {
  uint8_t triplets[kTripletPaletteBytes];
  const unsigned entries =
      GetDibPalette(reinterpret_cast<const BITMAPINFO*>(state->locked), triplets);
  std::memcpy(state->palette, triplets, 3 * entries);
  state->palette_entries = static_cast<int>(entries);
}

Outcome ToOutcome(SaveOpen opened) {
  switch (opened) {
    case SaveOpen::opened:
      return NoError;
    case SaveOpen::cannot_create:
      return CreateError;
    case SaveOpen::out_of_memory:
      break;
  }
  return MemoryError;
}

// Everything that can refuse the call without libpng: the block, then the file.  The file
// is opened last, so a refusal of the block touches no file.
Outcome PrepareWrite(void* opaque) {
  auto* state = static_cast<WriteState*>(opaque);
  state->locked = static_cast<uint8_t*>(GlobalLock(state->block));
  if (!state->locked) return MemoryError;
  const Outcome checked = CheckBlock(state->locked, GlobalSize(state->block), &state->header);
  if (checked != NoError) return checked;
  TakePalette(state);
  return ToOutcome(OpenSaveFile(state->file_name, &state->save));
}

FILE* OpenWriteStream(void* opaque) {
  return SaveFileStream(static_cast<WriteState*>(opaque)->save);
}

void DescribeImage(const PngContext* context, const WriteState* state) {
  const BITMAPINFOHEADER& header = state->header;
  const bool indexed = state->palette_entries > 0;
  png_set_IHDR(context->png, context->info, static_cast<png_uint_32>(header.biWidth),
               static_cast<png_uint_32>(header.biHeight), indexed ? header.biBitCount : 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (indexed) png_set_PLTE(context->png, context->info, state->palette, state->palette_entries);

  // Indexed rows go unfiltered with zlib's default strategy; truecolour rows get libpng's
  // adaptive choice of filter per row, whose output suits the filtered strategy.
  png_set_filter(context->png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
  png_set_compression_strategy(context->png, indexed ? Z_DEFAULT_STRATEGY : Z_FILTERED);
  png_set_compression_level(context->png, kCompressionLevel);
  png_set_compression_window_bits(context->png, kWindowBits);
  png_set_compression_mem_level(context->png, kMemoryLevel);
  png_set_compression_buffer_size(context->png, kIdatBytes);
  if (!indexed) png_set_bgr(context->png);
}

// The libpng steps.  Any of them may longjmp out; everything acquired here goes into the
// state at once.
Outcome WriteBody(PngContext* context, void* opaque) {
  auto* state = static_cast<WriteState*>(opaque);
  DescribeImage(context, state);
  png_write_info(context->png, context->info);
  state->rows = CreateRowPointers(state->locked);
  if (!state->rows) return MemoryError;
  // libpng filters a copy of each row: the caller's block is only read.
  png_write_image(context->png, state->rows);
  png_write_end(context->png, context->info);
  return FlushSaveFile(state->save) ? NoError : WriteError;
}

// Runs last on every exit, after the stream is closed: commits the file only after a
// complete success, and gives the block back its lock count.
Outcome FinishWrite(void* opaque, Outcome outcome) {
  auto* state = static_cast<WriteState*>(opaque);
  if (state->save) {
    if (outcome == NoError) {
      if (!CommitSaveFile(state->save)) outcome = WriteError;
    } else {
      AbandonSaveFile(state->save);
    }
    state->save = nullptr;
  }
  FreeRowPointers(state->rows);
  state->rows = nullptr;
  if (state->locked) GlobalUnlock(state->block);
  state->locked = nullptr;
  return outcome;
}

}  // namespace
}  // namespace kvt

extern "C" WORD WINAPI PNGWriteGraphicFile(const char* file_name, HGLOBAL block) {
  kvt::PngOperation operation{};
  operation.pass = kvt::PngPass::write;
  operation.open_failure = kvt::CreateError;
  operation.recovery_outcome = kvt::WriteError;
  operation.prepare = kvt::PrepareWrite;
  operation.open = kvt::OpenWriteStream;
  operation.body = kvt::WriteBody;
  operation.finish = kvt::FinishWrite;

  kvt::WriteState state{};
  state.file_name = file_name;
  state.block = block;
  return kvt::RunPngOperation(operation, &state) == kvt::NoError ? 1 : 0;
}
