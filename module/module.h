// module.h: what the file operations use of the module interface: the outcome codes and
// the PNG context frame that runs one libpng pass over one file.
#ifndef KVTPNG32_MODULE_MODULE_H
#define KVTPNG32_MODULE_MODULE_H

#include <png.h>

#include <cstdint>
#include <cstdio>

#include "error_text.h"
#include "kvtpng32.h"

namespace kvt {

enum Outcome : uint16_t {
  NoError = KVTPNG32_NO_ERROR,
  OpenError = KVTPNG32_OPEN_ERROR,
  FormatError = KVTPNG32_FORMAT_ERROR,
  ReadError = KVTPNG32_READ_ERROR,
  MemoryError = KVTPNG32_MEMORY_ERROR,
  UnsupportedFunction = KVTPNG32_UNSUPPORTED_FUNCTION,
  CreateError = KVTPNG32_CREATE_ERROR,
  WriteError = KVTPNG32_WRITE_ERROR,
  TooManyBits = KVTPNG32_TOO_MANY_BITS,
};

enum class PngPass : uint8_t { read, write };

// One libpng pass: the stream and libpng's two records.  Valid while the body runs.
struct PngContext {
  FILE* stream;
  png_structp png;
  png_infop info;
};

// What an operation hands the frame.  `state` is the operation's own plain struct; it is
// where everything that must survive a libpng error (a block, its lock, a row-pointer
// array, a temporary file) is kept, because the frame's recovery exit returns through
// the frame's own stack frame, and only memory outside it keeps its latest values.
struct PngOperation {
  PngPass pass;
  Outcome open_failure;      // when `open` returns null
  Outcome recovery_outcome;  // when libpng raises an error
  // Optional. Runs before anything is opened; an outcome other than NoError ends the call
  // there, with nothing touched.
  Outcome (*prepare)(void* state);
  // Opens the stream ("rb" to read; the write chooses its own target).
  FILE* (*open)(void* state);
  // The operation's libpng steps, entered with the recovery point armed and the stream
  // attached.  May be left by a longjmp at any libpng call: it must hold nothing with a
  // non-trivial destructor and keep every resource in `state`.
  Outcome (*body)(PngContext* context, void* state);
  // Optional. Runs on every exit, last before the outcome is recorded (after libpng is
  // torn down and the stream closed, where they were reached): releases what `state`
  // holds and returns the final outcome, which it may turn from success to failure (a
  // write that cannot commit its file).
  Outcome (*finish)(void* state, Outcome outcome);
};

// Runs `operation` over its file and records the outcome as this thread's last error,
// after every release.  Returns the recorded outcome.
Outcome RunPngOperation(const PngOperation& operation, void* state);

}  // namespace kvt

#endif
