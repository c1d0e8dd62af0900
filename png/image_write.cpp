#include "image_write.h"

#include <zlib.h>

#include <atomic>
#include <cstring>

#include "adler32.h"
#include "counted_memory.h"
#include "image_parts.h"
#include "ordered_jobs.h"
#include "row_filter.h"
#include "seams.h"
#include "thread_count.h"

namespace kvt {
namespace {

constexpr int kLevel = 6;
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
constexpr size_t kWindowBytes = size_t{1} << kWindowBits;  // the dictionary of a segment
constexpr size_t kIdatBytes = 8192;
// zlib counts bytes in 32 bits: it is given at most this much at a time.
constexpr size_t kZlibPiece = size_t{1} << 30;
// What the threads of one write may hold together: only very wide rows come near it, and
// they get fewer threads (one at least).
constexpr uint64_t kThreadMemoryBudget = uint64_t{64} << 20;
// zlib's memory for one deflate stream at these settings, for the budget: the window
// (twice its size) and its hash chains, 2-byte entries of both; the hash table, 2^(memory
// level + 7) entries; the pending buffer, 4 bytes for each of 2^(memory level + 6) symbols.
constexpr uint64_t kDeflateStreamBytes =
    4 * kWindowBytes + (uint64_t{2} << (kMemoryLevel + 7)) + (uint64_t{4} << (kMemoryLevel + 6));

// --- memory -----------------------------------------------------------------------------

void* Allocate(uint64_t bytes, AllocationSite site = AllocationSite::image_write) {
  return AllocateCounted(bytes, site);
}

void Free(void* memory) {
  FreeCounted(memory);
}

// `opaque` points to the site the stream's memory counts as.
voidpf AllocateForZlib(voidpf opaque, uInt items, uInt size) {
  return Allocate(uint64_t{items} * size, *static_cast<const AllocationSite*>(opaque));
}

void FreeForZlib(voidpf opaque, voidpf memory) {
  (void)opaque;
  Free(memory);
}

// --- the zlib header, as libpng writes it -------------------------------------------------

// libpng asks zlib for a smaller window when all the data fits in one (png_deflate_claim),
// zlib never takes fewer than 9 window bits, and libpng then rewrites the header of the
// first IDAT chunk to the smallest window that holds the data (optimize_cmf).  The bytes
// after the header are the same whatever the window, since no distance reaches past the
// data.  Level 6 puts the "default" level flag into FLG.
void ZlibHeader(uint64_t data_bytes, uint8_t header[2]) {
  constexpr uint64_t kSmallData = 16384;
  unsigned window_bits = kWindowBits;
  if (data_bytes <= kSmallData) {
    for (uint64_t half = uint64_t{1} << (window_bits - 1); data_bytes + 262 <= half; half >>= 1) {
      --window_bits;
    }
  }
  if (window_bits == 8) window_bits = 9;
  unsigned info = window_bits - 8;
  if (data_bytes <= kSmallData) {
    uint64_t half = uint64_t{1} << (info + 7);
    if (data_bytes <= half) {
      do {
        half >>= 1;
        --info;
      } while (info > 0 && data_bytes <= half);
    }
  }
  constexpr unsigned kDefaultLevelFlag = 2 << 6;
  const unsigned cmf = Z_DEFLATED | info << 4;
  header[0] = static_cast<uint8_t>(cmf);
  header[1] = static_cast<uint8_t>(kDefaultLevelFlag + 31 - (cmf << 8 | kDefaultLevelFlag) % 31);
}

void PutBigEndian32(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// --- IDAT chunks --------------------------------------------------------------------------

// The stream as IDAT chunks.  A full chunk goes out only once more data follows, so the
// last chunk holds the rest, 1 to 8,192 bytes, as libpng's does.
struct IdatChunks {
  FILE* stream;
  size_t filled;
  bool failed;
  uint8_t chunk[4 + 4 + kIdatBytes + 4];  // length, type, data, CRC
};

void WriteChunk(IdatChunks* idat) {
  uint8_t* data = idat->chunk + 8;
  PutBigEndian32(static_cast<uint32_t>(idat->filled), idat->chunk);
  std::memcpy(idat->chunk + 4, "IDAT", 4);
  const uLong crc = crc32(0, idat->chunk + 4, static_cast<uInt>(4 + idat->filled));
  PutBigEndian32(static_cast<uint32_t>(crc), data + idat->filled);
  const size_t bytes = 12 + idat->filled;
  if (std::fwrite(idat->chunk, 1, bytes, idat->stream) != bytes) idat->failed = true;
  idat->filled = 0;
}

bool AppendIdat(IdatChunks* idat, const uint8_t* bytes, size_t count) {
  while (count > 0 && !idat->failed) {
    if (idat->filled == kIdatBytes) WriteChunk(idat);
    const size_t take = count < kIdatBytes - idat->filled ? count : kIdatBytes - idat->filled;
    std::memcpy(idat->chunk + 8 + idat->filled, bytes, take);
    idat->filled += take;
    bytes += take;
    count -= take;
  }
  return !idat->failed;
}

// --- one write's plan and state -------------------------------------------------------------

struct Plan {
  ImageRows image;
  RowFilter filter;
  size_t filtered_row;  // bytes of a filtered row, with its filter type
  int strategy;
  uint32_t rows_per_segment;
  uint32_t rows_per_part;      // the last part may have fewer
  uint32_t segments_per_part;  // of a part of rows_per_part rows
  uint32_t segments;
  uint64_t segment_capacity;  // the most filtered data of a segment
  uint64_t output_capacity;   // of a slot: what a segment can deflate to
};

// The rows of one segment, and where its part begins.
struct SegmentSpan {
  uint32_t first;  // row
  uint32_t rows;
  uint32_t part_first;  // the first row of its part
};

// What one worker of the run deflates with: its stream, the filtered rows of a segment,
// a row to filter a dictionary's rows into and the dictionary.
struct SegmentDeflater {
  z_stream deflate;
  bool deflate_ready;
  bool deflate_used;    // reset before the next segment
  uint8_t* filtered;    // a segment's filtered rows
  uint8_t* row;         // one filtered row
  uint8_t* dictionary;  // kWindowBytes
};

// The last kWindowBytes of a segment's filtered data, kept for the next segment's
// dictionary, so that its worker need not filter those rows again.  Segment s keeps them
// in tail s % tails; there is one tail more than slots, so that segment s + tails, which
// takes the same tail, cannot begin before segment s + 1 has been committed, and with it
// done with its dictionary.  `segment` tells the next segment's worker whether the bytes
// are there yet: 1 + the segment whose bytes they are, 0 for none, written after them
// (release) and read before them (acquire).  A worker that finds them missing filters the
// rows itself: the dictionary is the same either way.
struct SegmentTail {
  uint8_t* bytes;  // kWindowBytes
  uint32_t segment;
};

// A deflated segment waiting for its turn to be written.
struct SegmentSlot {
  uint8_t* output;
  uint64_t used;
  uint32_t adler;       // of the segment's filtered data
  uint64_t data_bytes;  // of filtered data
};

// One write's segments: the plan, what each worker deflates with, the slots where the
// deflated segments wait, the tails kept for dictionaries, and the chunks the segments go
// out in.
struct SegmentWrite {
  Plan plan;
  SegmentDeflater* deflaters;
  unsigned deflater_count;
  SegmentSlot* slots;
  unsigned slot_count;
  SegmentTail* tails;
  unsigned tail_count;  // slot_count + 1
  IdatChunks* idat;
  uint32_t adler;  // of all filtered data committed so far
};

SegmentSpan SpanOf(const Plan& plan, uint32_t segment) {
  const uint32_t part = segment / plan.segments_per_part;
  SegmentSpan span{};
  span.part_first = part * plan.rows_per_part;
  const uint32_t part_rows = plan.image.height - span.part_first < plan.rows_per_part
                                 ? plan.image.height - span.part_first
                                 : plan.rows_per_part;
  const uint32_t at = (segment % plan.segments_per_part) * plan.rows_per_segment;
  span.first = span.part_first + at;
  span.rows = part_rows - at < plan.rows_per_segment ? part_rows - at : plan.rows_per_segment;
  return span;
}

// Filters row `y` as the file holds it.  A part's first row is filtered without the row
// above; the image's first row has none anyway, and keeps libpng's choice.
void FilterImageRow(const Plan& plan, uint32_t y, uint8_t* out) {
  const uint8_t* const* rows = plan.image.rows;
  if (y == 0) {
    FilterRow(plan.filter, rows[0], nullptr, out);
  } else if (y % plan.rows_per_part == 0) {
    FilterRowAlone(plan.filter, rows[y], out);
  } else {
    FilterRow(plan.filter, rows[y], rows[y - 1], out);
  }
}

// zlib's own bound for data that does not compress (stored blocks), in 64 bits, the
// empty stored block that ends a segment and the one more that ends a part.
uint64_t DeflateBound(uint64_t bytes) {
  return bytes + (bytes + 7) / 8 + (bytes + 63) / 64 + 5 + 16 + sizeof kPartEnd;
}

uint32_t Ceiling(uint32_t count, uint32_t per) {
  return (count - 1) / per + 1;
}

Plan MakePlan(const ImageRows& image, const ImageCut& cut) {
  Plan plan{};
  plan.image = image;
  plan.filter = FilterFor(image.bit_count, image.width, image.height);
  plan.filtered_row = plan.filter.row_bytes + 1;
  plan.strategy = plan.filter.truecolour ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  plan.rows_per_part = PartRows(image.height, plan.filtered_row, cut.part_bytes);
  const uint64_t rows = cut.segment_bytes / plan.filtered_row;
  plan.rows_per_segment = rows < 1                    ? 1
                          : rows > plan.rows_per_part ? plan.rows_per_part
                                                      : static_cast<uint32_t>(rows);
  plan.segments_per_part = Ceiling(plan.rows_per_part, plan.rows_per_segment);
  const uint32_t parts = Ceiling(image.height, plan.rows_per_part);
  const uint32_t last_part_rows = image.height - (parts - 1) * plan.rows_per_part;
  plan.segments =
      (parts - 1) * plan.segments_per_part + Ceiling(last_part_rows, plan.rows_per_segment);
  plan.segment_capacity = uint64_t{plan.rows_per_segment} * plan.filtered_row;
  plan.output_capacity = DeflateBound(plan.segment_capacity);
  return plan;
}

// Workers for `threads`: no more than segments, and within the memory budget.
unsigned WorkersFor(const Plan& plan, unsigned threads) {
  unsigned workers = threads < 1 ? 1 : threads > kMostWorkers ? kMostWorkers : threads;
  if (workers > plan.segments) workers = plan.segments;
  const uint64_t per_worker = kDeflateStreamBytes + plan.segment_capacity + plan.filtered_row +
                              3 * kWindowBytes + 2 * plan.output_capacity;
  while (workers > 1 && workers * per_worker > kThreadMemoryBudget) --workers;
  return workers;
}

// Two slots a worker, so that a worker whose segment is done before the one in turn can
// go on with another.
unsigned SlotsFor(const Plan& plan, unsigned workers) {
  if (workers == 1) return 1;
  const uint64_t slots = uint64_t{2} * workers;
  return static_cast<unsigned>(slots < plan.segments ? slots : plan.segments);
}

// --- deflating a segment --------------------------------------------------------------------

// Deflates `count` bytes into the slot with `flush` after the last of them; false when the
// slot is full or zlib fails.
bool Deflate(z_stream* stream, const uint8_t* bytes, uint64_t count, int flush, SegmentSlot* slot,
             uint64_t capacity) {
  for (;;) {
    const uInt piece = static_cast<uInt>(count < kZlibPiece ? count : kZlibPiece);
    const uint64_t room = capacity - slot->used;
    stream->next_in = const_cast<Bytef*>(bytes);
    stream->avail_in = piece;
    stream->next_out = slot->output + slot->used;
    stream->avail_out = static_cast<uInt>(room < kZlibPiece ? room : kZlibPiece);
    const uInt out_before = stream->avail_out;
    const bool last_piece = piece == count;
    const int status = deflate(stream, last_piece ? flush : Z_NO_FLUSH);
    const uInt consumed = piece - stream->avail_in;
    const uInt produced = out_before - stream->avail_out;
    bytes += consumed;
    count -= consumed;
    slot->used += produced;
    if (status == Z_STREAM_ERROR) return false;
    if (count == 0 && last_piece) {
      // A flush is complete once zlib leaves room unused; the end, once it says so.
      if (flush == Z_NO_FLUSH || (flush == Z_SYNC_FLUSH && stream->avail_out > 0)) return true;
      if (flush == Z_FINISH && status == Z_STREAM_END) return true;
    }
    if (consumed == 0 && produced == 0) return false;
  }
}

// The last (up to) 32 KiB of filtered data of the segment's part before the segment, into
// the deflater's dictionary; returns its length.
size_t MakeDictionary(const Plan& plan, SegmentDeflater* deflater, const SegmentSpan& span) {
  const uint64_t rows_needed = (kWindowBytes + plan.filtered_row - 1) / plan.filtered_row;
  const uint32_t before = span.first - span.part_first;
  const uint32_t rows = before < rows_needed ? before : static_cast<uint32_t>(rows_needed);
  const uint64_t bytes = uint64_t{rows} * plan.filtered_row;
  const size_t length = bytes < kWindowBytes ? static_cast<size_t>(bytes) : kWindowBytes;
  uint64_t at = 0;  // offset in those rows of the row being filtered
  const uint64_t skip = bytes - length;
  for (uint32_t row = span.first - rows; row < span.first; ++row, at += plan.filtered_row) {
    const uint64_t end = at + plan.filtered_row;
    if (end <= skip) continue;
    FilterImageRow(plan, row, deflater->row);
    const uint64_t from = at < skip ? skip - at : 0;
    std::memcpy(deflater->dictionary + (at + from - skip), deflater->row + from,
                static_cast<size_t>(plan.filtered_row - from));
  }
  return length;
}

// Keeps the end of `segment`'s filtered data for the next segment, when the next one is
// in the same part and the window before it lies within this one.
void KeepTail(SegmentWrite* write, uint32_t segment, const uint8_t* filtered, uint64_t bytes) {
  const Plan& plan = write->plan;
  if (segment + 1 == plan.segments || (segment + 1) % plan.segments_per_part == 0) return;
  if (bytes < kWindowBytes) return;
  SegmentTail* tail = &write->tails[segment % write->tail_count];
  std::memcpy(tail->bytes, filtered + (bytes - kWindowBytes), kWindowBytes);
  std::atomic_ref<uint32_t>(tail->segment).store(segment + 1, std::memory_order_release);
}

// The dictionary of `segment` (not the first of its part): the tail its predecessor kept,
// when it is there already, else the rows before it filtered again.
bool SetDictionary(SegmentWrite* write, SegmentDeflater* deflater, uint32_t segment,
                   const SegmentSpan& span) {
  SegmentTail* tail = &write->tails[(segment - 1) % write->tail_count];
  const uint8_t* dictionary = tail->bytes;
  size_t length = kWindowBytes;
  if (std::atomic_ref<uint32_t>(tail->segment).load(std::memory_order_acquire) != segment) {
    dictionary = deflater->dictionary;
    length = MakeDictionary(write->plan, deflater, span);
  }
  return deflateSetDictionary(&deflater->deflate, dictionary, static_cast<uInt>(length)) == Z_OK;
}

// Filters the segment's rows, keeps their end for the next segment, then deflates them
// whole: the filtering comes first so that the next segment's worker, which starts about
// when this one does, finds the tail as soon as it has filtered its own rows.
bool PrepareSegment(void* argument, unsigned deflater_index, unsigned slot_index,
                    uint32_t segment) {
  SegmentWrite* write = static_cast<SegmentWrite*>(argument);
  const Plan& plan = write->plan;
  SegmentDeflater* deflater = &write->deflaters[deflater_index];
  SegmentSlot* slot = &write->slots[slot_index];
  z_stream* stream = &deflater->deflate;
  const SegmentSpan span = SpanOf(plan, segment);
  slot->used = 0;
  slot->data_bytes = uint64_t{span.rows} * plan.filtered_row;
  uint8_t* out = deflater->filtered;
  for (uint32_t row = span.first; row < span.first + span.rows; ++row, out += plan.filtered_row) {
    FilterImageRow(plan, row, out);
  }
  KeepTail(write, segment, deflater->filtered, slot->data_bytes);
  slot->adler = Adler32(1, deflater->filtered, static_cast<size_t>(slot->data_bytes));

  if (deflater->deflate_used && deflateReset(stream) != Z_OK) return false;
  deflater->deflate_used = true;
  // A part's first segment starts from nothing: no distance reaches into the part before.
  if (span.first > span.part_first && !SetDictionary(write, deflater, segment, span)) {
    return false;
  }
  const int flush = segment + 1 == plan.segments ? Z_FINISH : Z_SYNC_FLUSH;
  // The sync flush ends the stream's bits on a byte boundary; at a part's end, the empty
  // stored block after it marks the end (image_parts.h).
  constexpr size_t kFlushBytes = 4;  // the sync flush's LEN and NLEN, which zlib writes
  constexpr size_t kMarkBytes = sizeof kPartEnd - kFlushBytes;
  const bool part_end = (segment + 1) % plan.segments_per_part == 0 && segment + 1 < plan.segments;
  const uint64_t room = plan.output_capacity - (part_end ? kMarkBytes : 0);
  if (!Deflate(stream, deflater->filtered, slot->data_bytes, flush, slot, room)) return false;
  if (part_end) {
    std::memcpy(slot->output + slot->used, kPartEnd + kFlushBytes, kMarkBytes);
    slot->used += kMarkBytes;
  }
  return true;
}

bool CommitSegment(void* argument, unsigned slot_index, uint32_t segment) {
  (void)segment;
  SegmentWrite* write = static_cast<SegmentWrite*>(argument);
  const SegmentSlot& slot = write->slots[slot_index];
  write->adler = Adler32Combine(write->adler, slot.adler, slot.data_bytes);
  return AppendIdat(write->idat, slot.output, static_cast<size_t>(slot.used));
}

// --- setting up and tearing down ------------------------------------------------------------

void ReleaseSegmentBuffers(SegmentWrite* write) {
  if (!write->deflaters) return;
  for (unsigned i = 0; i < write->deflater_count; ++i) {
    if (write->deflaters[i].deflate_ready) deflateEnd(&write->deflaters[i].deflate);
    Free(write->deflaters[i].filtered);
  }
  for (unsigned i = 0; i < write->slot_count; ++i) Free(write->slots[i].output);
  for (unsigned i = 0; i < write->tail_count; ++i) Free(write->tails[i].bytes);
  Free(write->idat);
}

// One deflater's row buffer and stream; false when memory runs out, with whatever it got
// given back.
bool AcquireDeflater(const Plan& plan, const AllocationSite* site, SegmentDeflater* deflater) {
  deflater->filtered = static_cast<uint8_t*>(
      Allocate(plan.segment_capacity + plan.filtered_row + kWindowBytes, *site));
  if (!deflater->filtered) return false;
  deflater->row = deflater->filtered + plan.segment_capacity;
  deflater->dictionary = deflater->row + plan.filtered_row;
  deflater->deflate.zalloc = AllocateForZlib;
  deflater->deflate.zfree = FreeForZlib;
  deflater->deflate.opaque = const_cast<AllocationSite*>(site);
  if (deflateInit2(&deflater->deflate, kLevel, Z_DEFLATED, -kWindowBits, kMemoryLevel,
                   plan.strategy) != Z_OK) {
    Free(deflater->filtered);
    *deflater = SegmentDeflater{};
    return false;
  }
  deflater->deflate_ready = true;
  return true;
}

// The tails a run with `slots` slots keeps: none for an image of one segment.
unsigned TailsFor(const Plan& plan, unsigned slots) {
  return plan.segments > 1 ? slots + 1 : 0;
}

// The records (chunks, deflaters, slots, tails) in one block, for up to `workers` workers;
// then, worker by worker, its deflater and its share of the slots and tails.  When memory
// runs out for a worker after the first, the write goes on with the workers that got
// theirs: the bytes do not depend on how many there are.  False only when the records or
// the first worker cannot be had.  Whatever was allocated is in `write` for
// ReleaseSegmentBuffers.
bool AcquireSegmentBuffers(SegmentWrite* write, unsigned workers, FILE* stream) {
  const Plan& plan = write->plan;
  const unsigned most_slots = SlotsFor(plan, workers);
  const unsigned most_tails = TailsFor(plan, most_slots);
  const size_t deflaters_at = sizeof(IdatChunks);
  const size_t slots_at = deflaters_at + workers * sizeof(SegmentDeflater);
  const size_t tails_at = slots_at + most_slots * sizeof(SegmentSlot);
  const size_t records = tails_at + most_tails * sizeof(SegmentTail);
  auto* block = static_cast<uint8_t*>(Allocate(records));
  if (!block) return false;
  std::memset(block, 0, records);
  write->idat = reinterpret_cast<IdatChunks*>(block);
  write->idat->stream = stream;
  write->deflaters = reinterpret_cast<SegmentDeflater*>(block + deflaters_at);
  write->slots = reinterpret_cast<SegmentSlot*>(block + slots_at);
  write->tails = reinterpret_cast<SegmentTail*>(block + tails_at);
  static constexpr AllocationSite kFirst = AllocationSite::image_write;
  static constexpr AllocationSite kLater = AllocationSite::worker_memory;
  for (unsigned i = 0; i < workers; ++i) {
    const AllocationSite* site = i == 0 ? &kFirst : &kLater;
    if (!AcquireDeflater(plan, site, &write->deflaters[i])) break;
    const unsigned slots = SlotsFor(plan, i + 1);
    const unsigned tails = TailsFor(plan, slots);
    unsigned got_slots = write->slot_count;
    unsigned got_tails = write->tail_count;
    bool complete = true;
    for (; complete && got_slots < slots; ++got_slots) {
      write->slots[got_slots].output = static_cast<uint8_t*>(Allocate(plan.output_capacity, *site));
      complete = write->slots[got_slots].output != nullptr;
    }
    for (; complete && got_tails < tails; ++got_tails) {
      write->tails[got_tails].bytes = static_cast<uint8_t*>(Allocate(kWindowBytes, *site));
      complete = write->tails[got_tails].bytes != nullptr;
    }
    if (!complete) {
      // This worker's share is given back whole, so that the others keep theirs.
      for (unsigned j = write->slot_count; j < got_slots; ++j) {
        Free(write->slots[j].output);
        write->slots[j].output = nullptr;
      }
      for (unsigned j = write->tail_count; j < got_tails; ++j) {
        Free(write->tails[j].bytes);
        write->tails[j].bytes = nullptr;
      }
      deflateEnd(&write->deflaters[i].deflate);
      Free(write->deflaters[i].filtered);
      write->deflaters[i] = SegmentDeflater{};
      break;
    }
    write->deflater_count = i + 1;
    write->slot_count = slots;
    write->tail_count = tails;
  }
  return write->deflater_count > 0;
}

// Everything of the stream but the chunk framing: the zlib header, the segments in order,
// the Adler-32 of all the data.
bool Compress(SegmentWrite* write, unsigned workers) {
  const Plan& plan = write->plan;
  uint8_t header[2];
  ZlibHeader(uint64_t{plan.image.height} * plan.filtered_row, header);
  write->adler = static_cast<uint32_t>(adler32(0, nullptr, 0));
  if (!AppendIdat(write->idat, header, sizeof header)) return false;

  OrderedJobs jobs{};
  jobs.count = plan.segments;
  jobs.slots = write->slot_count;
  jobs.argument = write;
  jobs.prepare = PrepareSegment;
  jobs.commit = CommitSegment;
  if (!RunOrderedJobs(jobs, workers, nullptr)) return false;

  uint8_t trailer[4];
  PutBigEndian32(write->adler, trailer);
  if (!AppendIdat(write->idat, trailer, sizeof trailer)) return false;
  WriteChunk(write->idat);
  return !write->idat->failed;
}

}  // namespace

ImageCut CutFor(const ImageRows& image) {
  const RowFilter filter = FilterFor(image.bit_count, image.width, image.height);
  const uint64_t filtered = uint64_t{image.height} * (filter.row_bytes + 1);
  ImageCut cut{};
  cut.segment_bytes =
      !filter.truecolour && filtered > kSegmentBytes ? kIndexedSegmentBytes : kSegmentBytes;
  cut.part_bytes = filter.truecolour ? kTruecolourPartBytes : kIndexedPartBytes;
  return cut;
}

uint32_t PartRows(uint32_t height, uint64_t filtered_row, size_t part_bytes) {
  if (part_bytes == 0 || height == 0) return height;
  const uint64_t parts = uint64_t{height} * filtered_row / part_bytes;
  return RowsPerPart(height, static_cast<uint32_t>(parts < 1        ? 1
                                                   : parts > height ? height
                                                                    : parts));
}

unsigned WriteThreads() {
  unsigned threads = EnvironmentCount("KVTPNG32_THREADS", kMostWriteThreads);
  if (threads == 0) threads = ProcessorCount();
  return threads < kMostWriteThreads ? threads : kMostWriteThreads;
}

ImageDataResult WriteImageData(const ImageRows& image, FILE* stream, unsigned threads,
                               const ImageCut& cut) {
  SegmentWrite write{};
  write.plan = MakePlan(image, cut);
  ImageDataResult result = ImageDataResult::out_of_memory;
  if (AcquireSegmentBuffers(&write, WorkersFor(write.plan, threads), stream)) {
    result = Compress(&write, write.deflater_count) ? ImageDataResult::written
                                                    : ImageDataResult::write_failed;
  }
  ReleaseSegmentBuffers(&write);
  return result;
}

}  // namespace kvt
