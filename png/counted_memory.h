// counted_memory.h: the heap memory of the image data's own code, the write's and the
// read's: each allocation asks the allocation seam first (seams.h), at its site, and the
// blocks held are counted, so that the sweeps reach every allocation and the tests see
// every block given back.
#ifndef KVTPNG32_PNG_COUNTED_MEMORY_H
#define KVTPNG32_PNG_COUNTED_MEMORY_H

#include <cstdint>

#include "seams.h"

namespace kvt {

// `bytes` bytes (none: null), or null when the seam fails this allocation or the heap
// has no room.
void* AllocateCounted(uint64_t bytes, AllocationSite site);

// Gives back what AllocateCounted gave (null: nothing).
void FreeCounted(void* memory);

}  // namespace kvt

#endif
