// The PNG context frame: the one place where a libpng error is caught.
//
// libpng reports errors by longjmp to a jump buffer in its png_struct.  ArmAndRun is the
// frame that arms it and the only frame a jump lands in; the jump crosses libpng's frames
// and the operation's body, never RunPass or RunPngOperation.  Hence the rules:
//  - ArmAndRun changes none of its own locals after setjmp, so nothing it reads after a
//    jump is indeterminate;
//  - the body and everything it calls hold no object with a non-trivial destructor, and
//    keep their resources in the operation's state struct, which lives outside the
//    jumping frames and so keeps its latest values;
//  - RunPass and RunPngOperation, which may use ordinary C++, make no libpng call while a
//    jump could be pending except through ArmAndRun.
//
// The frame knows no stream: each operation opens, attaches and closes its own.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>

#include "frame.h"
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
  NoteLibpngPassStarted();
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

// Arms the recovery point and runs the body.  A libpng error anywhere below returns here
// from setjmp a second time, with the outcome the operation gives such errors.
Outcome ArmAndRun(const PngOperation& operation, PngContext* context, void* state) {
  if (setjmp(png_jmpbuf(context->png))) return operation.recovery_outcome;
  png_set_user_limits(context->png, kLargestPngDimension, kLargestPngDimension);
  return operation.body(context, state);
}

// libpng's records live from before the recovery point is armed until after the body has
// left, whichever way it left.
Outcome RunPass(const PngOperation& operation, void* state) {
  PngContext context{};
  Outcome outcome = MemoryError;
  if (CreateRecords(operation.pass, &context)) outcome = ArmAndRun(operation, &context, state);
  DestroyRecords(operation.pass, &context);
  return outcome;
}

}  // namespace

Outcome RunPngOperation(const PngOperation& operation, void* state) {
  Outcome outcome = operation.prepare(state);
  if (outcome == NoError) outcome = RunPass(operation, state);
  outcome = operation.finish(state, outcome);
  RecordOutcome(outcome);
  return outcome;
}

}  // namespace kvt
