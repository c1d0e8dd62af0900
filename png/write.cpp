// PNGWriteGraphicFile: a DIB block of 1, 4, 8 or 24 bits as an indexed or truecolour PNG.
//
// The block is checked completely before any file is touched, so a block the module cannot
// write, or one smaller than it claims, never costs the caller a file.  The file is then
// saved through a temporary file (save_file.h): the old file is replaced only once the
// whole new one is written and on disk.
//
// libpng writes the signature, IHDR, PLTE and IEND; the image data between them comes
// from image_write.h, which filters and deflates the rows on several threads and writes
// the IDAT chunks itself, the ones libpng would write.
//
// Everything the write holds lives in WriteState, so that `finish` releases it on every
// exit, including libpng's longjmp out of WriteBody.
#include <png.h>

#include <cstdio>
#include <cstring>

#include "dib.h"
#include "frame.h"
#include "image_write.h"
#include "kvtpng32.h"
#include "save_file.h"

namespace kvt {
namespace {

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
  // A lock at the count's limit would not be counted: Windows' GlobalLock (Wine's too)
  // hands the block out without counting it, and the unlock that ends the call would
  // leave the caller one lock short.  Refused as the platform layer's GlobalLock refuses it.
  if (state->block && (GlobalFlags(state->block) & GMEM_LOCKCOUNT) == GMEM_LOCKCOUNT) {
    return MemoryError;
  }
  state->locked = static_cast<uint8_t*>(GlobalLock(state->block));
  if (!state->locked) return MemoryError;
  const Outcome checked = CheckBlock(state->locked, GlobalSize(state->block), &state->header);
  if (checked != NoError) return checked;
  TakePalette(state);
  return ToOutcome(OpenSaveFile(state->file_name, &state->save));
}

void DescribeImage(const PngContext* context, const WriteState* state) {
  const BITMAPINFOHEADER& header = state->header;
  const bool indexed = state->palette_entries > 0;
  png_set_IHDR(context->png, context->info, static_cast<png_uint_32>(header.biWidth),
               static_cast<png_uint_32>(header.biHeight), indexed ? header.biBitCount : 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (indexed) png_set_PLTE(context->png, context->info, state->palette, state->palette_entries);
}

// The IDAT chunks, filtered, deflated and written on threads of the image data's own.  It
// makes no libpng call, so no jump can leave it while those threads run; they all end
// before it returns.
Outcome WriteRows(const WriteState* state) {
  ImageRows image{};
  image.rows = state->rows;
  image.width = static_cast<uint32_t>(state->header.biWidth);
  image.height = static_cast<uint32_t>(state->header.biHeight);
  image.bit_count = state->header.biBitCount;
  // Memory that runs out for the image data is a write error, as memory that runs out
  // inside libpng or zlib is.
  return WriteImageData(image, SaveFileStream(state->save), WriteThreads(), CutFor(image)) ==
                 ImageDataResult::written
             ? NoError
             : WriteError;
}

// The libpng steps.  Any of them may longjmp out; everything acquired here goes into the
// state at once.
Outcome WriteBody(PngContext* context, void* opaque) {
  auto* state = static_cast<WriteState*>(opaque);
  png_init_io(context->png, SaveFileStream(state->save));
  DescribeImage(context, state);
  png_write_info(context->png, context->info);
  state->rows = CreateRowPointers(state->locked);
  if (!state->rows) return MemoryError;
  // The rows are only read: the caller's block is never changed.
  const Outcome rows_written = WriteRows(state);
  if (rows_written != NoError) return rows_written;
  // png_write_end would refuse to end a file whose IDAT chunks it did not write itself.
  png_write_chunk(context->png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  return NoError;
}

// Runs last on every exit, after libpng is torn down: ends the save, and gives the block
// back its lock count.
Outcome FinishWrite(void* opaque, Outcome outcome) {
  auto* state = static_cast<WriteState*>(opaque);
  // The flush, the close and the commit can still fail a complete write.
  if (state->save && !FinishSaveFile(state->save, outcome == NoError) && outcome == NoError) {
    outcome = WriteError;
  }
  state->save = nullptr;
  FreeRowPointers(state->rows);
  state->rows = nullptr;
  if (state->locked) GlobalUnlock(state->block);
  state->locked = nullptr;
  return outcome;
}

constexpr PngOperation kWrite{
    .pass = PngPass::write,
    .recovery_outcome = WriteError,
    .prepare = PrepareWrite,
    .body = WriteBody,
    .finish = FinishWrite,
};

}  // namespace
}  // namespace kvt

extern "C" WORD WINAPI PNGWriteGraphicFile(const char* file_name, HGLOBAL block) {
  kvt::WriteState state{};
  state.file_name = file_name;
  state.block = block;
  return kvt::RunPngOperation(kvt::kWrite, &state) == kvt::NoError ? 1 : 0;
}
