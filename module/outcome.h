// outcome.h: the outcome codes a file operation ends with, and the store of the calling
// thread's last one.  Only the frame records.
#ifndef KVTPNG32_MODULE_OUTCOME_H
#define KVTPNG32_MODULE_OUTCOME_H

#include <cstdint>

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

void RecordOutcome(Outcome outcome);

}  // namespace kvt

#endif
