#include "parts_read.h"

#include <cstring>

#include "adler32.h"
#include "big_endian.h"
#include "counted_memory.h"
#include "image_parts.h"
#include "image_write.h"
#include "input_file.h"
#include "ordered_jobs.h"
#include "part_decode.h"

namespace kvt {
namespace {

constexpr size_t kPieceBytes = size_t{64} << 10;   // of the file read at a time
constexpr size_t kBatchBytes = size_t{128} << 10;  // filtered rows inflated at a time
// Compressed data a scan of the chunks takes at least: less is not worth a thread.
constexpr uint64_t kScanBytes = uint64_t{1} << 20;
constexpr unsigned kForcedThreads = 3;
constexpr uint64_t kAdlerBytes = 4;
constexpr uint64_t kZlibHeaderBytes = 2;

// --- memory (site image_read), all on the calling thread ------------------------------

void* Allocate(uint64_t bytes) {
  return AllocateCounted(bytes, AllocationSite::image_read);
}

void Free(void* memory) {
  FreeCounted(memory);
}

size_t ReadFromFile(void* opaque, uint64_t offset, void* buffer, size_t bytes) {
  return ReadInputAt(static_cast<FILE*>(opaque), offset, buffer, bytes);
}

// --- one read's state ---------------------------------------------------------------------

// What one thread works with.  Its inflater's memory is lent to each part it inflates.
struct PartsWorker {
  uint8_t* input;   // kPieceBytes
  uint8_t* output;  // batch_rows filtered rows
  uint8_t* inflater_memory;
  size_t inflater_bytes;
  RowDecode decode;
  PartsDecline decline;
  const char* detail;
};

struct PartsRun {
  const PartsImage* image;
  FileReader file;
  size_t row_bytes;  // of a filtered row, without its filter byte
  size_t filtered_row;
  uint32_t batch_rows;
  unsigned threads;
  IdatIndex index;
  PartsWorker* workers;  // `threads` of them
  // The scans: ranges of chunks, and the part ends each finds.
  uint32_t scans;
  uint64_t* scan_starts;  // kMostParts for each scan
  uint32_t* scan_found;
  // The parts.
  PartPlan plan;
  uint64_t* part_starts;  // plan.parts + 1 of them: the last is the Adler-32's first byte
  uint32_t* adlers;       // of each part's filtered data
  PartsDecline decline;   // of the calling thread's steps
};

bool Decline(PartsRun* run, PartsDecline reason) {
  run->decline = reason;
  return false;
}

bool WorkerDecline(PartsWorker* worker, PartsDecline reason, const char* detail = nullptr) {
  worker->decline = reason;
  worker->detail = detail;
  return false;
}

// --- step 1: the chunks, and a sync flush near the start ---------------------------------

bool IndexChunks(PartsRun* run) {
  if (run->index.chunks) return true;  // indexed already, for the look near the start
  run->index.chunks = static_cast<IdatChunk*>(Allocate(uint64_t{kMostChunks} * sizeof(IdatChunk)));
  if (!run->index.chunks) return Decline(run, PartsDecline::out_of_memory);
  run->index.capacity = kMostChunks;
  const uint64_t most = run->image->most_idat_length;
  const auto most_length = static_cast<uint32_t>(most < UINT32_MAX ? most : UINT32_MAX);
  if (!IndexIdatChunks(run->file, run->image->first_idat_at, most_length, &run->index) ||
      run->index.stream_bytes < kZlibHeaderBytes + kAdlerBytes) {
    return Decline(run, PartsDecline::chunks);
  }
  return true;
}

// Whether the stream's first kFlushLookBytes hold a sync flush, read a piece at a time
// through the index.
bool FlushInTheIndexedStream(PartsRun* run) {
  constexpr size_t kCarry = 3;  // a flush's bytes but its last
  auto* buffer = static_cast<uint8_t*>(Allocate(kPieceBytes));
  if (!buffer) return Decline(run, PartsDecline::out_of_memory);
  const uint64_t to =
      run->index.stream_bytes < kFlushLookBytes ? run->index.stream_bytes : kFlushLookBytes;
  StreamReader reader = ReadStream(run->index, run->file, 0, to);
  bool holds = false, read = true;
  for (size_t carried = 0, got = 1; got > 0 && read && !holds;) {
    read = NextStreamPiece(&reader, buffer + carried, kPieceBytes - carried, &got);
    holds = HoldsSyncFlush(buffer, carried + got);
    const size_t bytes = carried + got;
    carried = bytes < kCarry ? bytes : kCarry;
    std::memmove(buffer, buffer + bytes - carried, carried);
  }
  Free(buffer);
  if (!read) return Decline(run, PartsDecline::idat_crc);
  return holds || Decline(run, PartsDecline::no_parts);
}

// The write's files flush their first segment within kFlushLookBytes of their stream: a
// stream with no sync flush there has no parts, and is not indexed or scanned.  One read
// takes those bytes with the chunk headers among them, unless the chunks are so small
// that their headers crowd the data out; then the index reads them.
bool FlushNearTheStart(PartsRun* run) {
  constexpr uint64_t kHeaders = kFlushLookBytes / 64;  // room for the chunk headers
  constexpr size_t kLookBytes = kFlushLookBytes + kHeaders;
  auto* buffer = static_cast<uint8_t*>(Allocate(kLookBytes));
  if (!buffer) return Decline(run, PartsDecline::out_of_memory);
  const size_t got =
      run->file.read(run->file.opaque, run->image->first_idat_at, buffer, kLookBytes);
  const FlushLook look = LookForSyncFlush(buffer, got, kFlushLookBytes);
  Free(buffer);
  if (look == FlushLook::found) return true;
  if (look == FlushLook::none) return Decline(run, PartsDecline::no_parts);
  return IndexChunks(run) && FlushInTheIndexedStream(run);
}

// --- memory for the threads ------------------------------------------------------------------

// The lent memory stays the worker's.
void ReleaseNothing(void*, void*) {}

// A worker's inflater memory, lent to each part's inflater: a start asks for it once.
void* LendInflaterMemory(void* opaque, size_t bytes) {
  auto* worker = static_cast<PartsWorker*>(opaque);
  return bytes <= worker->inflater_bytes ? worker->inflater_memory : nullptr;
}

// The workers' records and the scans' room for part ends.
bool AllocateWorkers(PartsRun* run) {
  run->workers = static_cast<PartsWorker*>(Allocate(uint64_t{run->threads} * sizeof(PartsWorker)));
  if (!run->workers) return Decline(run, PartsDecline::out_of_memory);
  std::memset(static_cast<void*>(run->workers), 0, run->threads * sizeof(PartsWorker));
  const uint64_t scans = run->index.stream_bytes / kScanBytes + 1;
  run->scans = static_cast<uint32_t>(scans < run->threads ? scans : run->threads);
  if (run->scans > run->index.count) run->scans = run->index.count;
  run->scan_starts =
      static_cast<uint64_t*>(Allocate(uint64_t{run->scans} * kMostParts * sizeof(uint64_t)));
  run->scan_found = static_cast<uint32_t*>(Allocate(uint64_t{run->scans} * sizeof(uint32_t)));
  return (run->scan_starts && run->scan_found) || Decline(run, PartsDecline::out_of_memory);
}

// Memory for the first `count` workers (no more than the jobs they will run): a piece of
// the file each, and to inflate parts a batch of rows, the row above it and the inflater's.
bool GiveWorkersMemory(PartsRun* run, uint32_t count, bool inflating) {
  const unsigned workers = count < run->threads ? count : run->threads;
  const size_t inflater = inflating ? InflaterMemoryBytes() : 0;
  const uint64_t batch = uint64_t{run->batch_rows} * run->filtered_row;
  for (unsigned i = 0; i < workers; ++i) {
    PartsWorker* worker = &run->workers[i];
    worker->decode = *run->image->decode;
    worker->decode.previous = nullptr;  // the worker's own, below
    if (!worker->input) worker->input = static_cast<uint8_t*>(Allocate(kPieceBytes));
    if (!worker->input) return Decline(run, PartsDecline::out_of_memory);
    if (!inflating) continue;
    worker->output = static_cast<uint8_t*>(Allocate(batch));
    worker->decode.previous =
        worker->output ? static_cast<uint8_t*>(Allocate(run->row_bytes)) : nullptr;
    worker->inflater_memory =
        worker->decode.previous && inflater ? static_cast<uint8_t*>(Allocate(inflater)) : nullptr;
    worker->inflater_bytes = inflater;
    if (!worker->inflater_memory) return Decline(run, PartsDecline::out_of_memory);
  }
  return true;
}

void ReleaseRun(PartsRun* run) {
  if (run->workers) {
    for (unsigned i = 0; i < run->threads; ++i) {
      Free(run->workers[i].input);
      Free(run->workers[i].output);
      Free(run->workers[i].decode.previous);
      Free(run->workers[i].inflater_memory);
    }
  }
  Free(run->workers);
  Free(run->index.chunks);
  Free(run->scan_starts);
  Free(run->scan_found);
  Free(run->part_starts);
  Free(run->adlers);
}

// Jobs on the threads, in no order: a run of ordered jobs whose commits do nothing.
bool CommitNothing(void*, unsigned, uint32_t) {
  return true;
}

bool RunJobs(PartsRun* run, uint32_t count,
             bool (*job)(void* argument, unsigned worker, unsigned slot, uint32_t index)) {
  OrderedJobs jobs{};
  jobs.count = count;
  jobs.slots = count < kMostSlots ? count : kMostSlots;
  jobs.argument = run;
  jobs.prepare = job;
  jobs.commit = CommitNothing;
  const unsigned workers = run->threads < count ? run->threads : count;
  return RunOrderedJobs(jobs, workers, nullptr);
}

// --- step 2: the chunks' CRCs, and the part ends ----------------------------------------------

uint32_t FirstChunkOfScan(const PartsRun& run, uint32_t scan) {
  return static_cast<uint32_t>(uint64_t{run.index.count} * scan / run.scans);
}

uint64_t StreamAtChunk(const PartsRun& run, uint32_t chunk) {
  return chunk < run.index.count ? run.index.chunks[chunk].stream_at : run.index.stream_bytes;
}

bool ScanJob(void* argument, unsigned worker, unsigned, uint32_t scan) {
  auto* run = static_cast<PartsRun*>(argument);
  PartsWorker* w = &run->workers[worker];
  const uint32_t first = FirstChunkOfScan(*run, scan);
  const uint32_t end = FirstChunkOfScan(*run, scan + 1);
  const uint64_t from = StreamAtChunk(*run, first);
  PartScan part_scan = StartPartScan(from, from, StreamAtChunk(*run, end),
                                     run->scan_starts + uint64_t{scan} * kMostParts, kMostParts);
  if (!CheckAndScanChunks(run->index, run->file, first, end, w->input, kPieceBytes, &part_scan)) {
    return WorkerDecline(w, PartsDecline::idat_crc);
  }
  run->scan_found[scan] = part_scan.found;
  return true;
}

// --- step 3: the plan ------------------------------------------------------------------------

bool ReadStreamBytes(PartsRun* run, uint64_t from, uint8_t* out, size_t count) {
  StreamReader reader = ReadStream(run->index, run->file, from, from + count);
  for (size_t got = 1, done = 0; got > 0; done += got) {
    if (!NextStreamPiece(&reader, out + done, count - done, &got)) return false;
    if (done + got == count) return true;
  }
  return count == 0;
}

bool PlanTheParts(PartsRun* run) {
  uint64_t ends = 0;
  for (uint32_t s = 0; s < run->scans; ++s) ends += run->scan_found[s];
  if (ends == 0) return Decline(run, PartsDecline::no_parts);
  if (ends >= kMostParts ||
      !PlanParts(run->image->height, static_cast<uint32_t>(ends), &run->plan)) {
    return Decline(run, PartsDecline::plan);
  }
  run->part_starts = static_cast<uint64_t*>(Allocate((ends + 2) * sizeof(uint64_t)));
  run->adlers = static_cast<uint32_t*>(Allocate((ends + 1) * sizeof(uint32_t)));
  if (!run->part_starts || !run->adlers) return Decline(run, PartsDecline::out_of_memory);
  uint64_t* next = run->part_starts;
  *next++ = kZlibHeaderBytes;
  for (uint32_t s = 0; s < run->scans; ++s) {
    const uint64_t* found = run->scan_starts + uint64_t{s} * kMostParts;
    for (uint32_t i = 0; i < run->scan_found[s]; ++i) *next++ = found[i];
  }
  *next = run->index.stream_bytes - kAdlerBytes;
  for (uint32_t p = 0; p < run->plan.parts; ++p) {
    if (run->part_starts[p] >= run->part_starts[p + 1]) return Decline(run, PartsDecline::plan);
  }
  uint8_t header[kZlibHeaderBytes];
  if (!ReadStreamBytes(run, 0, header, sizeof header)) return Decline(run, PartsDecline::idat_crc);
  const uint64_t filtered = uint64_t{run->image->height} * run->filtered_row;
  return PartsTakeHeader(header[0], header[1], filtered) || Decline(run, PartsDecline::header);
}

// --- step 4: the parts -----------------------------------------------------------------------

// Where one part's rows go: unfiltered and stored into the block by the worker.
struct PartTarget {
  PartsRun* run;
  PartsWorker* worker;
  uint8_t** rows;    // the block's, from the part's first row
  bool image_first;  // the part begins the image, whose first row has no row above
};

uint8_t* PartRow(void* argument, uint32_t index) {
  return static_cast<uint8_t**>(argument)[index];
}

bool TakePartRows(void* opaque, uint8_t* rows, uint32_t first, uint32_t count) {
  auto* target = static_cast<PartTarget*>(opaque);
  PartsRun* run = target->run;
  PartsWorker* worker = target->worker;
  // The part begins without the row above: its first row must not need it.
  if (first == 0 && !target->image_first && rows[0] != kFilterNone && rows[0] != kFilterSub) {
    return WorkerDecline(worker, PartsDecline::first_row);
  }
  const RowTarget to{PartRow, nullptr, target->rows + first};
  return DecodeBatch(&worker->decode, rows, count, first == 0, run->row_bytes, run->image->width,
                     to) ||
         WorkerDecline(worker, PartsDecline::filter_type);
}

bool DecodeJob(void* argument, unsigned worker_index, unsigned, uint32_t part) {
  auto* run = static_cast<PartsRun*>(argument);
  PartsWorker* worker = &run->workers[worker_index];
  const uint32_t first_row = part * run->plan.rows_per_part;
  const uint32_t left = run->image->height - first_row;
  PartTarget target{run, worker, run->image->rows + first_row, part == 0};
  PartJob job{};
  job.index = &run->index;
  job.file = run->file;
  job.from = run->part_starts[part];
  job.to = run->part_starts[part + 1];
  job.last = part + 1 == run->plan.parts;
  job.rows = left < run->plan.rows_per_part ? left : run->plan.rows_per_part;
  job.row = run->filtered_row;
  job.input = worker->input;
  job.input_bytes = kPieceBytes;
  job.output = worker->output;
  job.output_rows = run->batch_rows;
  job.inflate.allocate = LendInflaterMemory;
  job.inflate.release = ReleaseNothing;
  job.inflate.opaque = worker;
  const PartOutcome outcome = DecodePart(job, {TakePartRows, &target});
  run->adlers[part] = outcome.adler;
  if (outcome.fault == PartFault::none) return true;
  if (outcome.fault == PartFault::rows_refused) return false;  // its reason is noted
  const char* detail = outcome.fault == PartFault::inflate ? InflateDeclineName(outcome.decline)
                                                           : PartFaultName(outcome.fault);
  return WorkerDecline(worker, PartsDecline::part, detail);
}

// --- step 5: the Adler-32 --------------------------------------------------------------------

bool AdlerMatches(PartsRun* run) {
  uint32_t adler = 1;  // of no bytes
  for (uint32_t p = 0; p < run->plan.parts; ++p) {
    const uint32_t first_row = p * run->plan.rows_per_part;
    const uint32_t left = run->image->height - first_row;
    const uint32_t rows = left < run->plan.rows_per_part ? left : run->plan.rows_per_part;
    const uint64_t bytes = uint64_t{rows} * run->filtered_row;
    adler = Adler32Combine(adler, run->adlers[p], bytes);
  }
  uint8_t stored[kAdlerBytes];
  if (!ReadStreamBytes(run, run->index.stream_bytes - kAdlerBytes, stored, sizeof stored)) {
    return Decline(run, PartsDecline::idat_crc);
  }
  return BigEndian32(stored) == adler || Decline(run, PartsDecline::adler);
}

// The first reason a worker noted, else the calling thread's.
void NoteOutcome(const PartsRun& run, bool read) {
  PartsDecline reason = read ? PartsDecline::none : run.decline;
  const char* detail = nullptr;
  for (unsigned i = 0; !read && run.workers && i < run.threads; ++i) {
    if (run.workers[i].decline != PartsDecline::none) {
      reason = run.workers[i].decline;
      detail = run.workers[i].detail;
      break;
    }
  }
  NotePartsRead(reason, detail);
}

unsigned ThreadsForParts() {
  const unsigned threads = WriteThreads();
  if (PartsReadsForced() && threads < kForcedThreads) return kForcedThreads;
  return threads;
}

bool ReadTheParts(PartsRun* run) {
  return FlushNearTheStart(run) && IndexChunks(run) && AllocateWorkers(run) &&
         GiveWorkersMemory(run, run->scans, false) &&
         (RunJobs(run, run->scans, ScanJob) || Decline(run, PartsDecline::idat_crc)) &&
         PlanTheParts(run) && GiveWorkersMemory(run, run->plan.parts, true) &&
         (RunJobs(run, run->plan.parts, DecodeJob) || Decline(run, PartsDecline::part)) &&
         AdlerMatches(run);
}

}  // namespace

bool PartsWorthLookingFor(const PartsImage& image) {
  if (image.interlaced || image.height < 2 || PartsReadsForbidden()) return false;
  if (PartsReadsForced()) return true;
  const uint64_t filtered = uint64_t{image.height} * (image.decode->row_bytes + 1);
  return filtered >= kPartsBytes && WriteThreads() >= 2;
}

bool ReadImageParts(const PartsImage& image, uint64_t* end_at) {
  PartsRun run{};
  run.image = &image;
  run.file = {ReadFromFile, image.stream};
  run.row_bytes = image.decode->row_bytes;
  run.filtered_row = run.row_bytes + 1;
  const size_t batch_rows = kBatchBytes / run.filtered_row;
  run.batch_rows = static_cast<uint32_t>(batch_rows < 1 ? 1 : batch_rows);
  run.threads = ThreadsForParts();
  const bool read = ReadTheParts(&run);
  NoteOutcome(run, read);
  if (read) *end_at = run.index.end_at;
  ReleaseRun(&run);
  return read;
}

}  // namespace kvt
