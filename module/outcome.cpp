#include "outcome.h"

namespace kvt {
namespace {

// The module-wide code of the last file operation, kept per thread so that each thread
// reads the code of its own last call; a single-threaded host sees one code as before.
thread_local uint16_t error = NoError;

const char* const kErrorTexts[] = {
    "No error",
    "Error opening the file",
    "Corrupted or badly formed file",
    "Error reading the file",
    "Error allocating memory",
    "Unsupported function",
    "Error creating the file",
    "Error writing the file",
    "Too many bits for the destination",
};
constexpr uint16_t kKnownCodes = sizeof kErrorTexts / sizeof kErrorTexts[0];
static_assert(kKnownCodes == TooManyBits + 1, "one text per outcome code");

}  // namespace

const char* GetErrorText(uint16_t code) {
  return code < kKnownCodes ? kErrorTexts[code] : "Unknown error -- call 1-800-CAT-FOOD";
}

void RecordOutcome(Outcome outcome) {
  error = outcome;
}

}  // namespace kvt

extern "C" WORD WINAPI PNGGetLastError(void) {
  return kvt::error;
}
