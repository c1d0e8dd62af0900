#include "seams.h"

namespace kvt {
namespace {

// Thread-local so that a sweep on one thread cannot fail another thread's allocations.
thread_local uint64_t fail_at = 0;
thread_local uint64_t seen = 0;
thread_local int64_t live_heap_blocks = 0;

}  // namespace

bool AllocationMayProceed() {
  ++seen;
  if (fail_at == 0 || seen != fail_at) return true;
  fail_at = 0;
  return false;
}

void FailNthAllocation(uint64_t n) {
  fail_at = n;
  seen = 0;
}

uint64_t AllocationsSeen() {
  return seen;
}

void NoteHeapAllocated() {
  ++live_heap_blocks;
}
void NoteHeapFreed() {
  --live_heap_blocks;
}
int64_t LiveHeapBlocks() {
  return live_heap_blocks;
}

}  // namespace kvt
