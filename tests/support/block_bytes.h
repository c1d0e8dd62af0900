// block_bytes.h: the bytes of a DIB block that an export returned.
#ifndef KVTPNG32_TESTS_SUPPORT_BLOCK_BYTES_H
#define KVTPNG32_TESTS_SUPPORT_BLOCK_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

#include "kvtpng32.h"

namespace kvt::test {

struct Returned {
  bool present = false;   // the export returned a handle
  bool unlocked = false;  // the handle came back with no lock on it
  WORD outcome = 0;       // PNGGetLastError right after the call
  std::vector<uint8_t> bytes;
};

// Calls the export on `path`, copies the block it returns and frees it.
Returned ReadBlock(const std::string& path);
Returned QueryBlock(const std::string& path);

}  // namespace kvt::test

#endif
