/*
 * Turns an outcome code into static text by using it, once bounds-checked, as an index into a
 * constant table.
 */
#include "error_text.h"

#include "kvtpng32.h"

namespace kvt {
namespace {

// Entries stay in code order, so index 4 is KVTPNG32_MEMORY_ERROR; the assertion below checks only
// their count.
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
static_assert(kKnownCodes == KVTPNG32_TOO_MANY_BITS + 1, "one text per outcome code");

}  // namespace

const char* GetErrorText(uint16_t code) {
  return code < kKnownCodes ? kErrorTexts[code] : "Unknown error -- call 1-800-CAT-FOOD";
}

}  // namespace kvt
