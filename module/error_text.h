// error_text.h: the fixed texts of the outcome codes.
//
// Pure constant data with no state, so it is built as its own small static library: the
// module uses it, and so does the command-line tool, which reports the module's failures
// in the module's own words while calling the module only through its exports.
#ifndef KVTPNG32_MODULE_ERROR_TEXT_H
#define KVTPNG32_MODULE_ERROR_TEXT_H

#include <cstdint>

namespace kvt {

// The fixed text of an outcome code; any code above 8 gets the text for unknown codes.
// The address is static.
const char* GetErrorText(uint16_t code);

}  // namespace kvt

#endif
