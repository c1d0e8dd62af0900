// error_text.h: the fixed texts of the outcome codes.
//
// Pure constant data with no state, so it is built as its own small static library.  No
// operation of the module calls it (the exports report only codes): the command-line
// tool uses it to report the module's failures in the module's own words while calling
// the module only through its exports, and the tests check the texts.
#ifndef KVTPNG32_MODULE_ERROR_TEXT_H
#define KVTPNG32_MODULE_ERROR_TEXT_H

#include <cstdint>

namespace kvt {

// The fixed text of an outcome code; any code above 8 gets the text for unknown codes.
// The address is static.
const char* GetErrorText(uint16_t code);

}  // namespace kvt

#endif
