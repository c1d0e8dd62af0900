// seams.h: the test seams of the module, none of them exported.
//
// Allocation failure.  Every allocation the module makes or lets libpng and zlib make
// (global memory blocks, the C heap behind libpng's memory functions, row-pointer arrays,
// the image data's buffers and deflate streams), and every start of a worker thread,
// first asks AllocationMayProceed(), always on the thread that called the module: worker
// threads allocate nothing.  Disarmed, it always says yes at the cost of a thread-local
// counter.  A test arms it to fail exactly the n-th allocation that follows,
// so a sweep over n reaches every allocation point of an operation in order.
//
// Live counts.  What is held right now, so that a test can prove an operation released
// everything on every exit.
#ifndef KVTPNG32_PLATFORM_SEAMS_H
#define KVTPNG32_PLATFORM_SEAMS_H

#include <cstdint>

namespace kvt {

// Where an allocation comes from, so that a sweep can tell which failure it caused.
enum class AllocationSite : uint8_t {
  unspecified,
  libpng_heap,    // libpng's and zlib's memory functions
  global_memory,  // GlobalAlloc
  row_pointers,   // a row-pointer array
  image_data,     // the write's image data: its buffers and zlib's memory for them
  worker_thread,  // the start of a worker thread (the system's memory for it)
  image_read,     // the read's own path for the image data: its buffers and zlib's memory
  worker_memory,  // the image data's memory for a worker after the first, which the
                  // write can do without
};

// False when this allocation is the one the armed seam is to fail (it then disarms).
bool AllocationMayProceed(AllocationSite site = AllocationSite::unspecified);

// The site of the allocation that the seam failed last on this thread; unspecified
// until one has failed.  Reset by FailNthAllocation.
AllocationSite FailedAllocationSite();

// Instead of failing it, lets the n-th allocation from now on this thread proceed after
// calling hook(argument) (1 = the next one); a null hook disarms.  Resets the count of
// allocations seen.  Lets a test change the world at a chosen point inside an operation,
// for instance remove the folder a write is writing into.
void CallAtNthAllocation(uint64_t n, void (*hook)(void*), void* argument);

// Fails the n-th allocation from now on this thread (1 = the next one); 0 disarms.
// Resets the count of allocations seen.
void FailNthAllocation(uint64_t n);

// Allocations seen on this thread since the last FailNthAllocation.
uint64_t AllocationsSeen();

// libpng heap allocations are counted per libpng pass: a read may run two passes on one
// file.  NoteLibpngPassStarted starts a count; LibpngAllocationOfFailure is the place in
// its pass of the libpng heap allocation that the seam failed last (1 = the pass's first),
// 0 when the failed one was not libpng's.
void NoteLibpngPassStarted();
uint64_t LibpngAllocationOfFailure();

// C heap blocks that libpng, zlib and the image data hold on this thread.
void NoteHeapAllocated();
void NoteHeapFreed();
int64_t LiveHeapBlocks();

// Whether a save may make its temporary file unnamed where the system can (O_TMPFILE);
// a test turns it off to reach the named temporary file of file systems that cannot.
// Process-wide; on by default.
void AllowUnnamedTemporaryFiles(bool allowed);
bool UnnamedTemporaryFilesAllowed();

// Whether the code for instructions beyond the build's baseline (BMI2, carry-less
// multiply; SSE2 in the 32-bit build) may be chosen where the processor has them; a test
// turns it off to reach the baseline code on any machine.  Process-wide; on by default.
void AllowExtraInstructions(bool allowed);
bool ExtraInstructionsAllowed();

// Global memory blocks allocated and not yet freed, in the whole process.  Defined by the
// platform's own global memory; on Windows the blocks are the system's and it does not exist.
uint64_t LiveGlobalBlocks();

}  // namespace kvt

#endif
