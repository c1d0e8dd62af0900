#include "seams.h"

#include <atomic>

namespace kvt {
namespace {

// Thread-local so that a sweep on one thread cannot fail another thread's allocations.
thread_local uint64_t fail_at = 0;
thread_local uint64_t seen = 0;
thread_local int64_t live_heap_blocks = 0;
thread_local AllocationSite failed_site = AllocationSite::unspecified;
thread_local void (*hook_to_call)(void*) = nullptr;
thread_local void* hook_argument = nullptr;
std::atomic<bool> unnamed_files_allowed{true};
std::atomic<bool> extra_instructions_allowed{true};
thread_local uint64_t libpng_in_pass = 0;
thread_local uint64_t libpng_failed_at = 0;

}  // namespace

bool AllocationMayProceed(AllocationSite site) {
  ++seen;
  if (site == AllocationSite::libpng_heap) ++libpng_in_pass;
  if (fail_at == 0 || seen != fail_at) return true;
  fail_at = 0;
  if (hook_to_call) {
    // Disarmed before the call, so that allocations the hook makes are not counted twice.
    void (*hook)(void*) = hook_to_call;
    hook_to_call = nullptr;
    hook(hook_argument);
    return true;
  }
  failed_site = site;
  libpng_failed_at = site == AllocationSite::libpng_heap ? libpng_in_pass : 0;
  return false;
}

void FailNthAllocation(uint64_t n) {
  fail_at = n;
  seen = 0;
  failed_site = AllocationSite::unspecified;
  libpng_failed_at = 0;
  hook_to_call = nullptr;
}

void NoteLibpngPassStarted() {
  libpng_in_pass = 0;
}

uint64_t LibpngAllocationOfFailure() {
  return libpng_failed_at;
}

AllocationSite FailedAllocationSite() {
  return failed_site;
}

void CallAtNthAllocation(uint64_t n, void (*hook)(void*), void* argument) {
  FailNthAllocation(hook ? n : 0);
  hook_to_call = hook;
  hook_argument = argument;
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

void AllowUnnamedTemporaryFiles(bool allowed) {
  unnamed_files_allowed = allowed;
}
bool UnnamedTemporaryFilesAllowed() {
  return unnamed_files_allowed;
}

void AllowExtraInstructions(bool allowed) {
  extra_instructions_allowed = allowed;
}
bool ExtraInstructionsAllowed() {
  return extra_instructions_allowed;
}

}  // namespace kvt
