// crc32.h: the CRC-32 of PNG chunks (ISO 3309, the one zlib's crc32 computes).
//
// Folded 64 bytes at a step with carry-less multiplication where the processor has it
// (asked at run time: PCLMULQDQ with SSE2), else eight bytes at a step from tables: a read
// checks the CRC of every IDAT chunk, and zlib's own loop takes a few per cent of a read
// once the inflate is fast.
#ifndef KVTPNG32_PNG_CRC32_H
#define KVTPNG32_PNG_CRC32_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// The CRC-32 of the `length` bytes at `data` continued from `crc` (0 for none yet), as
// crc32(crc, data, length) gives it.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length);

// The same with the tables only: the reference for the folding code's tests.
uint32_t Crc32Plain(uint32_t crc, const uint8_t* data, size_t length);

}  // namespace kvt

#endif
