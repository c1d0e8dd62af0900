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
//
// The read's own path for the image data (png/image_read.h): forcing libpng's path or the
// second thread, the count of reads the path decoded, and why the last one declined; and
// its parts (png/parts_read.h): forcing them on small images, the count of reads that
// read them, and why the last look for them did not.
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
  image_write,    // the write's image data: its buffers and zlib's memory for them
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

// Makes a save written in place fail: its overwrite of the target after `bytes` bytes of
// the new contents (0: never), and with `write_back` also the writing back of the old
// contents that follows, so that a test reaches the restore and the kept copy on any file
// system.  Process-wide; off by default.
void FailInPlaceWrites(uint64_t bytes, bool write_back);
uint64_t InPlaceWriteFailsAfter();
bool InPlaceWriteBackFails();

// Whether the code for instructions beyond the build's baseline (BMI2, carry-less
// multiply; SSE2 in the 32-bit build) may be chosen where the processor has them; a test
// turns it off to reach the baseline code on any machine.  Process-wide; on by default.
void AllowExtraInstructions(bool allowed);
bool ExtraInstructionsAllowed();

// Global memory blocks allocated and not yet freed, in the whole process.  Defined by the
// platform's own global memory; on Windows the blocks are the system's and it does not exist.
uint64_t LiveGlobalBlocks();

// --- the read's own path, for this thread --------------------------------------------

// Why the own path gave a file back to libpng's path, which then reads it from its first
// byte.  Each is a place where libpng's outcome could differ from what the own path would
// give, or where the own path cannot go on (memory).
enum class ReadDecline : uint8_t {
  none,               // the path decoded the image data, or was not tried
  out_of_memory,      // a buffer, or the inflate's memory, could not be had
  file_cut,           // the file ends (or cannot be read or moved in) before IEND
  idat_too_long,      // an IDAT chunk longer than libpng's length check lets pass
  image_data_cut,     // a chunk other than IDAT before the stream's end
  idat_crc,           // an IDAT chunk's CRC is wrong
  small_window,       // the zlib header declares a window smaller than the image data
  inflate,            // the inflate refused the stream: LastReadDeclineDetail says why
  too_little_data,    // the stream ends before the last row
  too_much_data,      // the stream holds more than the rows
  data_after_stream,  // bytes after the stream's end in its IDAT chunk
  filter_type,        // a row's filter type above 4
  invalid_chunk,      // after the image data: a chunk name or length libpng refuses
  critical_chunk,     // after the image data: IHDR, or a critical chunk libpng does not know
  handled_chunk,      // after the image data: a chunk that libpng's handlers judge
  chunk_crc,          // after the image data: a wrong CRC in an IDAT or IEND chunk
  iend_with_data,     // IEND is not empty
};

// The reason's name, as the tests print it.
const char* ReadDeclineName(ReadDecline reason);

// While forced, every read takes libpng's path.
void ForceLibpngReads(bool force);
bool LibpngReadsForced();

// While forced, the path unfilters on a second thread for every image, whatever its size
// and KVTPNG32_THREADS, in batches of two rows.
void ForceThreadedReads(bool force);
bool ThreadedReadsForced();

// The reads whose image data the path decoded, and the decodings (declined or not) whose
// second thread ran.
void NoteImageReadDone();
void NoteSecondThreadRan();
uint64_t ImageReadsDone();
uint64_t ThreadedImageReadsDone();

// Why the last read declined (none when it did not), and the inflate's own words for
// ReadDecline::inflate (null otherwise): static text.
void NoteReadDecline(ReadDecline reason, const char* detail);
ReadDecline LastReadDecline();
const char* LastReadDeclineDetail();

// --- the read's parts, for this thread ----------------------------------------------

// Why the last read that looked for independent parts did not read the image data part
// by part; the one-stream path then reads it from the first IDAT chunk.
enum class PartsDecline : uint8_t {
  none,           // read part by part, or not looked for (see PartsLookedFor)
  no_parts,       // the stream holds no part ends: it is one stream
  out_of_memory,  // the parts' buffers could not be had
  chunks,         // the IDAT chunks cannot be walked, or are too many to index
  idat_crc,       // an IDAT chunk's CRC is wrong, or the file gives less than it holds
  plan,           // the part ends do not cut the rows into equal parts
  header,         // not a zlib header of deflate with a 32 KiB window and no dictionary
  part,           // a part did not inflate alone to its rows and its end: the detail says
  first_row,      // a part's first row is filtered with the row above
  filter_type,    // a row's filter type above 4
  adler,          // the parts' Adler-32s do not combine to the stream's
};

// The reason's name, as the tests print it.
const char* PartsDeclineName(PartsDecline reason);

// While forced, a read looks for parts in every image whose rows the own path takes,
// whatever its size, and reads them on at least three threads, whatever KVTPNG32_THREADS
// says.
void ForcePartsReads(bool force);
bool PartsReadsForced();

// While forbidden, no read looks for parts: the one-stream read alone, for the benchmark
// that prices the look on files without parts.
void ForbidPartsReads(bool forbid);
bool PartsReadsForbidden();

// A read that looked for parts notes how it went: read (reason none) or why not, with the
// part's own words for PartsDecline::part (static text, else null).
void NotePartsRead(PartsDecline reason, const char* detail);
uint64_t PartsLookedFor();  // the reads that looked for parts
uint64_t PartsReadsDone();  // those that read the image data part by part
PartsDecline LastPartsDecline();
const char* LastPartsDeclineDetail();

}  // namespace kvt

#endif
