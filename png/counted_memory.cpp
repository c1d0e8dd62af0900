/*
 * Pairs malloc and free with the seam's notes, so that only non-null blocks are counted.
 */
#include "counted_memory.h"

#include <cstdlib>

namespace kvt {

void* AllocateCounted(uint64_t bytes, AllocationSite site) {
  // With a 32-bit size_t, 2^32 + 16 would otherwise be cast to 16.
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  if (!AllocationMayProceed(site)) return nullptr;
  void* memory = std::malloc(static_cast<size_t>(bytes));
  if (memory) NoteHeapAllocated();
  return memory;
}

void FreeCounted(void* memory) {
  if (memory) NoteHeapFreed();
  std::free(memory);
}

}  // namespace kvt
