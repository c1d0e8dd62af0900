/*
 * Keeps the switches and counters by which tests steer and observe the module. A test sets a
 * switch, runs an operation, and reads back what was counted or noted; the module's code asks the
 * switches and reports through the Note functions. Most of the state is thread-local, so it must
 * be set and read on the thread that runs the operation, while the atomics reach every thread.
 * Only the allocation seam holds real logic: it counts requests and acts once, at the chosen one.
 */
#include "seams.h"

#include <atomic>
#include <cstddef>

namespace kvt {
namespace {

// Thread-local so that a sweep on one thread cannot fail another thread's allocations.
thread_local uint64_t fail_at = 0;
thread_local uint64_t seen = 0;
// Signed because each thread counts for itself: a block freed on a thread other than its
// allocator's lowers that thread's count, possibly below zero.
thread_local int64_t live_heap_blocks = 0;
thread_local AllocationSite failed_site = AllocationSite::unspecified;
thread_local void (*hook_to_call)(void*) = nullptr;
thread_local void* hook_argument = nullptr;
std::atomic<bool> unnamed_files_allowed{true};
std::atomic<uint64_t> in_place_fails_after{0};
std::atomic<bool> in_place_write_back_fails{false};
std::atomic<bool> extra_instructions_allowed{true};
thread_local uint64_t libpng_in_pass = 0;
thread_local uint64_t libpng_failed_at = 0;
thread_local bool libpng_forced = false;
thread_local bool read_threads_forced = false;
thread_local uint64_t reads_done = 0;
thread_local uint64_t threaded_reads = 0;
thread_local ReadDecline last_decline = ReadDecline::none;
thread_local const char* last_decline_detail = nullptr;
thread_local bool parts_forced = false;
thread_local bool parts_forbidden = false;
thread_local uint64_t parts_looked_for = 0;
thread_local uint64_t parts_read = 0;
thread_local PartsDecline last_parts_decline = PartsDecline::none;
thread_local const char* last_parts_detail = nullptr;

constexpr const char* kPartsDeclineNames[] = {
    "none",   "no_parts", "out_of_memory", "chunks",      "idat_crc", "plan",
    "header", "part",     "first_row",     "filter_type", "adler",
};
// Checks the length only, not the order: names must follow the enumerators, and a reason added
// after adler needs this assertion to name the new last one.
static_assert(sizeof kPartsDeclineNames / sizeof kPartsDeclineNames[0] ==
              static_cast<size_t>(PartsDecline::adler) + 1);

constexpr const char* kDeclineNames[] = {
    "none",          "out_of_memory",     "file_cut",
    "idat_too_long", "image_data_cut",    "idat_crc",
    "small_window",  "inflate",           "too_little_data",
    "too_much_data", "data_after_stream", "filter_type",
    "invalid_chunk", "critical_chunk",    "handled_chunk",
    "chunk_crc",     "iend_with_data",
};
static_assert(sizeof kDeclineNames / sizeof kDeclineNames[0] ==
              static_cast<size_t>(ReadDecline::iend_with_data) + 1);

}  // namespace

bool AllocationMayProceed(AllocationSite site) {
  // Counted before the comparison, so n = 1 means the next request. Armed with 3, requests 1 and 2
  // proceed, the third fails, and the fourth proceeds because fail_at is 0 again.
  ++seen;
  if (site == AllocationSite::libpng_heap) ++libpng_in_pass;
  if (fail_at == 0 || seen != fail_at) return true;
  fail_at = 0;
  if (hook_to_call) {
    // Disarmed before the call, so that allocations the hook makes are not counted twice.
    void (*hook)(void*) = hook_to_call;
    hook_to_call = nullptr;
    // With fail_at and hook_to_call both cleared by now, the hook may arm the seam afresh. The
    // allocation proceeds and failed_site stays unspecified.
    hook(hook_argument);
    return true;
  }
  failed_site = site;
  libpng_failed_at = site == AllocationSite::libpng_heap ? libpng_in_pass : 0;
  return false;
}

// Also drops a pending hook, so that a plain failure never turns into a call. The count within the
// libpng pass is left alone; only NoteLibpngPassStarted resets it.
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
  // Must come first, since it clears hook_to_call.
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

// The two values are stored separately, so set them before the save starts, or it may see one new
// and one old.
void FailInPlaceWrites(uint64_t bytes, bool write_back) {
  in_place_fails_after = bytes;
  in_place_write_back_fails = write_back;
}
uint64_t InPlaceWriteFailsAfter() {
  return in_place_fails_after;
}
bool InPlaceWriteBackFails() {
  return in_place_write_back_fails;
}

const char* ReadDeclineName(ReadDecline reason) {
  const auto index = static_cast<size_t>(reason);
  // Guards against a value cast from outside the enumeration: index 16 is the last name, 17 gives
  // "?".
  return index < sizeof kDeclineNames / sizeof kDeclineNames[0] ? kDeclineNames[index] : "?";
}

void ForceLibpngReads(bool force) {
  libpng_forced = force;
}
bool LibpngReadsForced() {
  return libpng_forced;
}

void ForceThreadedReads(bool force) {
  read_threads_forced = force;
}
bool ThreadedReadsForced() {
  return read_threads_forced;
}

void NoteImageReadDone() {
  ++reads_done;
}
void NoteSecondThreadRan() {
  ++threaded_reads;
}
uint64_t ImageReadsDone() {
  return reads_done;
}
uint64_t ThreadedImageReadsDone() {
  return threaded_reads;
}

void NoteReadDecline(ReadDecline reason, const char* detail) {
  last_decline = reason;
  // Keeps the pointer, not a copy, so the text must outlive later queries.
  last_decline_detail = detail;
}
ReadDecline LastReadDecline() {
  return last_decline;
}
const char* LastReadDeclineDetail() {
  return last_decline_detail;
}

const char* PartsDeclineName(PartsDecline reason) {
  const auto index = static_cast<size_t>(reason);
  constexpr size_t kNames = sizeof kPartsDeclineNames / sizeof kPartsDeclineNames[0];
  return index < kNames ? kPartsDeclineNames[index] : "?";
}

void ForcePartsReads(bool force) {
  parts_forced = force;
}
bool PartsReadsForced() {
  return parts_forced;
}

// Independent of ForcePartsReads: neither setter clears the other's flag, so a test must reset
// both itself.
void ForbidPartsReads(bool forbid) {
  parts_forbidden = forbid;
}
bool PartsReadsForbidden() {
  return parts_forbidden;
}

void NotePartsRead(PartsDecline reason, const char* detail) {
  // Counts declined looks too: after three looks with one decline, PartsLookedFor gives 3 and
  // PartsReadsDone 2.
  ++parts_looked_for;
  if (reason == PartsDecline::none) ++parts_read;
  last_parts_decline = reason;
  last_parts_detail = detail;
}
uint64_t PartsLookedFor() {
  return parts_looked_for;
}
uint64_t PartsReadsDone() {
  return parts_read;
}
PartsDecline LastPartsDecline() {
  return last_parts_decline;
}
const char* LastPartsDeclineDetail() {
  return last_parts_detail;
}

void AllowExtraInstructions(bool allowed) {
  extra_instructions_allowed = allowed;
}
bool ExtraInstructionsAllowed() {
  return extra_instructions_allowed;
}

}  // namespace kvt
