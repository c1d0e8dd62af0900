// frame.h: the PNG context frame, which runs one libpng pass of a file operation.
#ifndef KVTPNG32_MODULE_FRAME_H
#define KVTPNG32_MODULE_FRAME_H

#include <png.h>

#include <cstdint>

#include "outcome.h"

namespace kvt {

enum class PngPass : uint8_t { read, write };

// libpng's two records for one pass.  Valid while the body runs.
struct PngContext {
  png_structp png;
  png_infop info;
};

// What an operation hands the frame.  `state` is the operation's own plain struct; it is
// where everything that must survive a libpng error (the stream, a block, its lock, a
// row-pointer array, a save) is kept, because the frame's recovery exit returns through
// the frame's own stack frame, and only memory outside it keeps its latest values.
//
// The operation owns its stream: `prepare` opens it, the body attaches it to libpng, and
// `finish` closes it (a write also flushes and commits its file there).  The frame makes
// libpng's records, arms the recovery point, runs the body and destroys the records.
struct PngOperation {
  PngPass pass;
  Outcome recovery_outcome;  // when libpng raises an error
  // Runs first: refuses what it can without libpng, then opens the stream.  An outcome
  // other than NoError ends the call there; `finish` still runs.
  Outcome (*prepare)(void* state);
  // The operation's libpng steps, entered with the recovery point armed.  May be left by
  // a longjmp at any libpng call: it must hold nothing with a non-trivial destructor and
  // keep every resource in `state`.
  Outcome (*body)(PngContext* context, void* state);
  // Runs on every exit, last before the outcome is recorded (after libpng's records are
  // destroyed, where they were made): closes the stream, releases what `state` holds and
  // returns the final outcome, which it may turn from success to failure (a write that
  // cannot flush, close or commit its file).
  Outcome (*finish)(void* state, Outcome outcome);
};

// Runs `operation` and records the outcome as this thread's last error, after every
// release.  Returns the recorded outcome.
Outcome RunPngOperation(const PngOperation& operation, void* state);

}  // namespace kvt

#endif
