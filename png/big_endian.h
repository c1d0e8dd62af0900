// big_endian.h: the four-byte numbers of PNG chunks and zlib trailers, most significant
// byte first.
#ifndef KVTPNG32_PNG_BIG_ENDIAN_H
#define KVTPNG32_PNG_BIG_ENDIAN_H

#include <cstdint>

namespace kvt {

inline uint32_t BigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

}  // namespace kvt

#endif
