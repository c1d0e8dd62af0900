#include "outcome.h"

namespace kvt {
namespace {

// The module-wide code of the last file operation, kept per thread so that each thread
// reads the code of its own last call; a single-threaded host reads the code of its last
// call, whichever export made it.
thread_local uint16_t error = NoError;

}  // namespace

void RecordOutcome(Outcome outcome) {
  error = outcome;
}

}  // namespace kvt

extern "C" WORD WINAPI PNGGetLastError(void) {
  return kvt::error;
}
