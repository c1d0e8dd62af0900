// The PNG context frame: the one place where a libpng error is caught.
//
// libpng reports errors by longjmp to a jump buffer in its png_struct.  ArmAndRun is the
// frame that arms it and the only frame a jump lands in; the jump crosses libpng's frames
// and the operation's body, never RunPngOperation.  Hence the rules:
//  - ArmAndRun changes none of its own locals after setjmp, so nothing it reads after a
//    jump is indeterminate;
//  - the body and everything it calls hold no object with a non-trivial destructor, and
//    keep their resources in the operation's state struct, which lives outside the
//    jumping frames and so keeps its latest values;
//  - RunPngOperation, which may use ordinary C++, makes no libpng call while a jump could
//    be pending except through ArmAndRun.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "module.h"
#include "outcome.h"
#include "seams.h"

namespace kvt {
namespace {

// Dimensions are checked by the operations themselves (they refuse more than 65,535
// pixels and more than a 32-bit block).  libpng's own default limit of 1,000,000 pixels
// would make the outcome for large images depend on the size, so it is lifted to the
// largest width and height PNG allows.
constexpr png_uint_32 kLargestPngDimension = PNG_UINT_31_MAX;

[[noreturn]] void JumpToRecoveryPoint(png_structp png, png_const_charp message) {
  (void)message;  // a failure is reported by outcome code alone
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

// libpng's and zlib's heap.  libpng turns a null result into its "Out of Memory" error,
// so a failed allocation always ends at the recovery point.  Nothing relies on the
// memory being zero-filled.
png_voidp AllocateForLibpng(png_structp png, png_alloc_size_t size) {
  (void)png;
  if (!AllocationMayProceed(AllocationSite::libpng_heap)) return nullptr;
  png_voidp memory = std::malloc(size);
  if (memory) NoteHeapAllocated();
  return memory;
}

void FreeForLibpng(png_structp png, png_voidp memory) {
  (void)png;
  if (memory) NoteHeapFreed();
  std::free(memory);
}

bool CreateRecords(PngPass pass, PngContext* context) {
  if (pass == PngPass::read) {
    context->png =
        png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, JumpToRecoveryPoint, IgnoreWarning,
                                 nullptr, AllocateForLibpng, FreeForLibpng);
  } else {
    context->png =
        png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, JumpToRecoveryPoint,
                                  IgnoreWarning, nullptr, AllocateForLibpng, FreeForLibpng);
  }
  if (!context->png) return false;
  context->info = png_create_info_struct(context->png);
  return context->info != nullptr;
}

// Tears libpng down and frees both records; safe on records that were never created.
void DestroyRecords(PngPass pass, PngContext* context) {
  if (!context->png) return;
  png_infopp info = context->info ? &context->info : nullptr;
  if (pass == PngPass::read) {
    png_destroy_read_struct(&context->png, info, nullptr);
  } else {
    png_destroy_write_struct(&context->png, info);
  }
  context->png = nullptr;
  context->info = nullptr;
}

// Ancillary chunks that libpng would copy out of the file but the module never uses.
// libpng sizes the buffer for each of them from the chunk's declared length before it
// reads a byte of it, and fills the buffer with zeros: its length check is a mere warning
// on read, so a 44-byte file that declares a 2 GB tEXt chunk costs 2 GB of touched memory
// before the short read ends the call.  Decompressed zTXt and iTXt text is kept in the
// png_info until teardown, up to 1,000 chunks of 8 MB each by default, and an iCCP profile
// is inflated in full although the module does no colour management.  Handled as unknown
// and never kept, these chunks are skipped in small pieces (their CRC still checked), so
// no chunk of the file allocates or inflates anything in proportion to its claims.
// Five bytes each: the name and its terminating zero.
constexpr png_byte kChunksNeverRead[] = "tEXt\0zTXt\0iTXt\0sPLT\0pCAL\0sCAL\0eXIf\0iCCP";
constexpr int kChunksNeverReadCount = sizeof kChunksNeverRead / 5;

// The largest buffer libpng may allocate for an ancillary chunk (default 8,000,000 bytes).
// No chunk that libpng still reads needs more than a few bytes; the cap is a second guard
// should a chunk of the list above ever reach libpng's own handler.
constexpr png_alloc_size_t kLargestAncillaryChunk = 1u << 20;

constexpr uint64_t kSignatureBytes = 8;
constexpr uint64_t kChunkHeaderBytes = 8;  // length and name
constexpr uint64_t kChunkCrcBytes = 4;

// The read's stream.  libpng's chunk handlers refuse a chunk ahead of IHDR ("missing
// IHDR"), but a chunk handled as unknown is skipped without that check: skipping the
// chunks above would make good a file that libpng refuses.  libpng takes the file
// strictly in order (the signature, then per chunk its header, data and CRC), so counting
// the bytes it asks for finds each chunk header as it passes, and one of those chunks is
// refused there while IHDR is still ahead.
struct ReadStream {
  FILE* file;
  uint64_t position;                   // bytes handed to libpng so far
  uint64_t next_header;                // offset of the next chunk header while IHDR is still ahead
  png_byte header[kChunkHeaderBytes];  // as much of that header as has passed
  bool ihdr_passed;
};

bool NeverRead(png_const_bytep name) {
  for (int i = 0; i < kChunksNeverReadCount; ++i) {
    if (std::memcmp(name, kChunksNeverRead + 5 * i, 4) == 0) return true;
  }
  return false;
}

// Looks at the chunk headers among the `length` bytes just read.  A header may be split
// over several reads; its bytes are gathered until it is whole.
void WatchChunkHeaders(png_structp png, ReadStream* stream, png_const_bytep data, size_t length) {
  const uint64_t start = stream->position;
  const uint64_t end = start + length;
  stream->position = end;
  while (!stream->ihdr_passed) {
    const uint64_t header_end = stream->next_header + kChunkHeaderBytes;
    const uint64_t from = std::max(start, stream->next_header);
    const uint64_t to = std::min(end, header_end);
    if (from >= to) return;
    std::memcpy(stream->header + (from - stream->next_header), data + (from - start),
                static_cast<size_t>(to - from));  // at most a header
    if (to < header_end) return;
    png_const_bytep name = stream->header + 4;
    if (std::memcmp(name, "IHDR", 4) == 0) {
      stream->ihdr_passed = true;
    } else if (NeverRead(name)) {
      png_error(png, "missing IHDR");
    } else {
      stream->next_header = header_end + png_get_uint_32(stream->header) + kChunkCrcBytes;
    }
  }
}

// libpng's default read function, which raises "Read Error" on a short read, plus the
// watch above.
void ReadFromStream(png_structp png, png_bytep data, size_t length) {
  auto* stream = static_cast<ReadStream*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, stream->file) != length) png_error(png, "Read Error");
  if (!stream->ihdr_passed) WatchChunkHeaders(png, stream, data, length);
}

void LimitWhatFilesCanCost(png_structp png) {
  png_set_user_limits(png, kLargestPngDimension, kLargestPngDimension);
  png_set_chunk_malloc_max(png, kLargestAncillaryChunk);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kChunksNeverRead, kChunksNeverReadCount);
}

// Arms the recovery point and runs the body.  A libpng error anywhere below returns here
// from setjmp a second time, with the outcome the operation gives such errors.
Outcome ArmAndRun(const PngOperation& operation, PngContext* context, ReadStream* read_stream,
                  void* state) {
  if (setjmp(png_jmpbuf(context->png))) return operation.recovery_outcome;
  if (operation.pass == PngPass::read) {
    LimitWhatFilesCanCost(context->png);
    read_stream->file = context->stream;
    read_stream->next_header = kSignatureBytes;
    png_set_read_fn(context->png, read_stream, ReadFromStream);
  } else {
    png_set_user_limits(context->png, kLargestPngDimension, kLargestPngDimension);
    png_init_io(context->png, context->stream);
  }
  return operation.body(context, state);
}

Outcome RunOnStream(const PngOperation& operation, void* state) {
  PngContext context{};
  context.stream = operation.open(state);
  if (!context.stream) return operation.open_failure;

  ReadStream read_stream{};
  Outcome outcome = MemoryError;
  if (CreateRecords(operation.pass, &context)) {
    outcome = ArmAndRun(operation, &context, &read_stream, state);
  }
  DestroyRecords(operation.pass, &context);

  // A written stream that does not close cleanly may have lost its last bytes.
  const bool closed = std::fclose(context.stream) == 0;
  if (!closed && operation.pass == PngPass::write && outcome == NoError) {
    outcome = operation.recovery_outcome;
  }
  return outcome;
}

}  // namespace

Outcome RunPngOperation(const PngOperation& operation, void* state) {
  Outcome outcome = operation.prepare ? operation.prepare(state) : NoError;
  if (outcome == NoError) outcome = RunOnStream(operation, state);
  if (operation.finish) outcome = operation.finish(state, outcome);
  RecordOutcome(outcome);
  return outcome;
}

}  // namespace kvt
