// adler32.h: the Adler-32 check value of the write's filtered data and of the inflate's
// output.
//
// The value zlib's adler32 gives, computed 32 bytes at a step with SSE2 where the processor
// has it (every x86-64; asked at run time in the 32-bit build): zlib's own loop takes about
// as long as filtering a truecolour row, and the write of a multi-segment image computes it
// over all of its filtered data.
#ifndef KVTPNG32_PNG_ADLER32_H
#define KVTPNG32_PNG_ADLER32_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// The Adler-32 of the `length` bytes at `data` continued from `adler` (1 for none yet), as
// adler32(adler, data, length) gives it.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length);

// The Adler-32 of two runs of bytes one after the other, from the first's, the second's
// and the second's length, as adler32_combine gives it, for a length of any size.
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint64_t second_length);

}  // namespace kvt

#endif
