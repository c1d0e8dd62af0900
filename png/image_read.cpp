// The read's own path for the image data (image_read.h): the rooms' steps in order.
//
// The stream holds the passes in turn (an interlaced image's seven, or the whole image as
// one), and is inflated a batch of one pass's filtered rows at a time into a slot, each
// row then unfiltered there and stored; the previous row is kept for the first row of the
// next batch, and each pass starts from a row of zeros.  A pass of whole image rows (the
// image itself, or an interlaced image's last pass) is stored straight into the block;
// the other passes' rows are stored into one more row's buffer and their pixels put in
// place from there.  The two are the stages of RunTwoStages: the calling thread reads the
// chunks and inflates, which allocates (the inflate makes its window on the first call)
// and so must stay where the allocation seam counts; the second thread unfilters and
// stores, touching only the slot, the decode's rows and the block's rows of the batch.
// The read thus holds little beyond the block whatever the image: the slots (one on the
// calling thread alone, else up to kThreadedSlots), the compressed data of one read from
// the stream, and the inflate's state.
#include "image_read.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "adam7.h"
#include "chunk_reader.h"
#include "counted_memory.h"
#include "image_inflate.h"
#include "image_write.h"
#include "ordered_jobs.h"
#include "parts_read.h"
#include "row_decode.h"
#include "row_store.h"
#include "seams.h"
#include "unfilter.h"

namespace kvt {
namespace {

// Compressed data read at a time, but no more than a small image's data may need, so
// that a small image costs little memory.
constexpr size_t kInputBytes = size_t{128} << 10;
constexpr uint64_t kInputSlack = 1024;
constexpr size_t kBatchBytes = size_t{256} << 10;  // filtered rows inflated at a time
// The filtered data from which a second thread pays for itself (docs/performance.md, "The
// read's second thread").  Indexed rows and rows of fewer than 8 bits a pixel, seldom
// filtered and stored by a copy, pay for it only where the block is large enough to be a
// mapping of its own, whose first touch the second thread then takes.
constexpr uint64_t kThreadedBytes = uint64_t{1} << 20;
constexpr uint64_t kThreadedCopyBytes = uint64_t{4} << 20;
// Batches inflated ahead of the one being unfiltered, plus that one, so that an uneven
// batch on either thread seldom makes the other wait.
constexpr unsigned kThreadedSlots = 6;
// What the slots may hold together: six batches, but only two of the widest rows (a batch
// holds one whole row at least), so that a read holds little more beside the block on two
// threads than on one.
constexpr uint64_t kThreadedSlotBytes = uint64_t{kThreadedSlots} * kBatchBytes;
// The batch of the test seam's forced threading: two rows, so that even a small image
// takes several batches through the slots.
constexpr size_t kForcedBatchRows = 2;

// --- memory (site image_read) -----------------------------------------------------------

void* Allocate(uint64_t bytes) {
  return AllocateCounted(bytes, AllocationSite::image_read);
}

void Free(void* memory) {
  FreeCounted(memory);
}

void* AllocateForInflate(void*, uint64_t bytes) {
  return Allocate(bytes);
}

void FreeForInflate(void*, void* memory) {
  Free(memory);
}

// --- the state of one read --------------------------------------------------------------

// The passes of the image data in the stream: the seven of an interlaced image that have
// rows, or the whole image as one pass.  The stream is inflated a batch of one pass's rows
// at a time; batch i of the image is batch i - first_batch[p] of pass p.
struct PassPlan {
  Adam7Pass passes[kAdam7Passes];
  uint32_t batch_rows[kAdam7Passes];
  uint32_t first_batch[kAdam7Passes + 1];  // the last: the image's batches
  unsigned count;
};

struct ImageRead {
  const RowLayout* layout;
  uint32_t width;
  uint32_t height;
  bool interlaced;
  uint8_t** rows;
  uint64_t filtered_bytes;  // of the inflated image data: every row with its filter byte
  ReadDecline decline;      // memory that could not be had
  ChunkReader chunks;
  ImageInflate inflate;
  RowDecode decode;
  PassPlan plan;
  uint8_t* batches[kThreadedSlots];  // the slots of the two stages
};

uint8_t* AllocateFor(ImageRead* read, uint64_t bytes) {
  auto* memory = static_cast<uint8_t*>(Allocate(bytes));
  if (!memory) read->decline = ReadDecline::out_of_memory;
  return memory;
}

// --- the plan -----------------------------------------------------------------------------

// Rows of `filtered_row` bytes inflated at a time, at most `height`.
uint32_t BatchRowsOf(uint64_t filtered_row, uint32_t height) {
  uint64_t rows = ThreadedReadsForced() ? kForcedBatchRows : kBatchBytes / filtered_row;
  if (rows == 0) rows = 1;
  return static_cast<uint32_t>(rows < height ? rows : height);
}

PassPlan PlanOf(const ImageRead& read, size_t row_bytes) {
  PassPlan plan{};
  if (read.interlaced) {
    const Adam7Image image = Adam7ImageOf(read.width, read.height, read.layout->pixel_bits);
    for (const Adam7Pass& pass : image.passes) {
      if (PassHasRows(pass)) plan.passes[plan.count++] = pass;
    }
  } else {
    plan.passes[0] = Adam7Pass{0, 0, 1, 1, read.width, read.height, row_bytes};
    plan.count = 1;
  }
  for (unsigned p = 0; p < plan.count; ++p) {
    const Adam7Pass& pass = plan.passes[p];
    plan.batch_rows[p] = BatchRowsOf(pass.row_bytes + 1, pass.height);
    // At most 2^32 - 1 rows in all, each its own batch at worst.
    plan.first_batch[p + 1] =
        plan.first_batch[p] + (pass.height + plan.batch_rows[p] - 1) / plan.batch_rows[p];
  }
  return plan;
}

// One batch of the plan: its pass, its first pass row and its rows.
struct Batch {
  const Adam7Pass* pass;
  uint32_t first;
  uint32_t count;
};

Batch BatchOf(const PassPlan& plan, uint32_t index) {
  unsigned p = 0;
  while (index >= plan.first_batch[p + 1]) ++p;
  const uint32_t first = (index - plan.first_batch[p]) * plan.batch_rows[p];
  const uint32_t left = plan.passes[p].height - first;
  return Batch{&plan.passes[p], first, left < plan.batch_rows[p] ? left : plan.batch_rows[p]};
}

uint64_t BatchBytes(const PassPlan& plan, unsigned p) {
  return uint64_t{plan.batch_rows[p]} * (plan.passes[p].row_bytes + 1);
}

// --- the two stages -----------------------------------------------------------------------

// The first stage, on the calling thread: a batch of filtered rows inflated into its slot.
bool InflateBatch(void* argument, unsigned slot, uint32_t index) {
  auto* read = static_cast<ImageRead*>(argument);
  const Batch batch = BatchOf(read->plan, index);
  // A batch is at most kBatchBytes, or one row: a size.
  return InflateImageData(&read->inflate, &read->chunks, read->batches[slot],
                          static_cast<size_t>(batch.count * (batch.pass->row_bytes + 1)));
}

// A run of one pass's rows: a pass of whole rows (the last of an interlaced image, or the
// image itself) goes straight into the block, the others into the stored row, their
// pixels then put in place.
struct PassRows {
  uint8_t** rows;
  const Adam7Pass* pass;
  uint32_t first;  // the run's first pass row
  uint8_t* stored;
  unsigned stored_bits;
};

uint8_t* ImageRowOf(const PassRows& run, uint32_t index) {
  return run.rows[run.pass->row + (uint64_t{run.first} + index) * run.pass->row_step];
}

uint8_t* PassRowTarget(void* argument, uint32_t index) {
  const auto* run = static_cast<PassRows*>(argument);
  return PassHoldsWholeRows(*run->pass) ? ImageRowOf(*run, index) : run->stored;
}

void PlacePassRow(void* argument, uint32_t index) {
  const auto* run = static_cast<PassRows*>(argument);
  PlacePixels(run->stored, *run->pass, run->stored_bits, ImageRowOf(*run, index));
}

// The second stage, perhaps on the second thread: the batch's rows unfiltered in place
// and stored.  It touches only the slot, the decode's rows and the block's rows of the
// batch.  Each pass is unfiltered from a row of zeros above its first row.
bool StoreBatch(void* argument, unsigned slot, uint32_t index) {
  auto* read = static_cast<ImageRead*>(argument);
  RowDecode* decode = &read->decode;
  const Batch batch = BatchOf(read->plan, index);
  PassRows run{read->rows, batch.pass, batch.first, decode->stored, decode->store.block_bits};
  const bool whole = PassHoldsWholeRows(*batch.pass);
  const RowTarget target{PassRowTarget, whole ? nullptr : PlacePassRow, &run};
  return DecodeBatch(decode, read->batches[slot], batch.count, batch.first == 0,
                     static_cast<size_t>(batch.pass->row_bytes), batch.pass->width, target);
}

// Whether a second thread pays for itself: enough data for rows of its kind, and more
// than one processor.
bool WorthASecondThread(const ImageRead& read) {
  if (ThreadedReadsForced()) return true;
  const bool seldom_filtered =
      read.layout->color_type == PNG_COLOR_TYPE_PALETTE || read.layout->bit_depth < 8;
  return read.filtered_bytes >= (seldom_filtered ? kThreadedCopyBytes : kThreadedBytes) &&
         WriteThreads() >= 2;
}

// The decode's rows and the slots, each sized for the largest pass that needs it.
bool AllocateBuffers(ImageRead* read, bool thread, unsigned* slots) {
  const PassPlan& plan = read->plan;
  uint64_t widest = 0, slot_bytes = 0, stored_bytes = 0;
  for (unsigned p = 0; p < plan.count; ++p) {
    const Adam7Pass& pass = plan.passes[p];
    if (pass.row_bytes > widest) widest = pass.row_bytes;
    if (BatchBytes(plan, p) > slot_bytes) slot_bytes = BatchBytes(plan, p);
    // What the store writes: whole bytes of 4-bit pixels where it widens 2-bit ones.
    const unsigned bits = read->decode.store.block_bits;
    const uint64_t stored = bits == 24                     ? uint64_t{pass.width} * 3
                            : read->layout->bit_depth == 2 ? 2 * pass.row_bytes
                                                           : pass.row_bytes;
    if (!PassHoldsWholeRows(pass) && stored > stored_bytes) stored_bytes = stored;
  }
  // On one thread a batch is unfiltered before the next is inflated, so one slot does.
  unsigned count = 1;
  if (thread) {
    const uint64_t fit = kThreadedSlotBytes / slot_bytes;
    count = fit < 2 ? 2 : fit > kThreadedSlots ? kThreadedSlots : static_cast<unsigned>(fit);
  }
  const uint32_t batches = plan.first_batch[plan.count];
  if (count > batches) count = batches;
  read->decode.previous = AllocateFor(read, widest);
  if (!read->decode.previous) return false;
  if (stored_bytes > 0) {
    read->decode.stored = AllocateFor(read, stored_bytes);
    if (!read->decode.stored) return false;
  }
  for (unsigned slot = 0; slot < count; ++slot) {
    read->batches[slot] = AllocateFor(read, slot_bytes);
    if (!read->batches[slot]) return false;
  }
  *slots = count;
  return true;
}

// --- the steps ----------------------------------------------------------------------------

// The chunk reader at the first IDAT chunk's data, with its buffer.
bool FindImageData(ImageRead* read) {
  const uint64_t wanted = read->filtered_bytes + kInputSlack;
  read->chunks.buffer_bytes = static_cast<size_t>(wanted < kInputBytes ? wanted : kInputBytes);
  read->chunks.buffer = AllocateFor(read, read->chunks.buffer_bytes);
  return read->chunks.buffer && StartImageData(&read->chunks);
}

// The inflate made ready, and the window its stream declares checked.
bool StartInflating(ImageRead* read) {
  const InflateMemory memory{AllocateForInflate, FreeForInflate, nullptr};
  return StartImageInflate(&read->inflate, memory) &&
         WindowCoversImageData(&read->inflate, &read->chunks, read->filtered_bytes);
}

// Every row inflated, unfiltered and stored (and, interlaced, its pixels placed): the
// batches of every pass in turn through the two stages.
bool DecodeImageData(ImageRead* read) {
  const bool thread = WorthASecondThread(*read);
  TwoStages stages{};
  if (!AllocateBuffers(read, thread, &stages.slots)) return false;
  stages.count = read->plan.first_batch[read->plan.count];
  stages.argument = read;
  stages.first = InflateBatch;
  stages.second = StoreBatch;
  bool threaded = false;
  const bool done = RunTwoStages(stages, thread, &threaded);
  if (threaded) NoteSecondThreadRan();
  return done;
}

// The image data read part by part where its stream holds parts (parts_read.h); then the
// chunks after it.  False when it is not, the stream then back at the first IDAT chunk's
// data for the one-stream read.
bool ReadParts(ImageRead* read) {
  const long after_name = std::ftell(read->chunks.stream);
  constexpr long kChunkHeaderBytes = 8;
  if (after_name < kChunkHeaderBytes) return false;
  PartsImage image{};
  image.stream = read->chunks.stream;
  image.first_idat_at = static_cast<uint64_t>(after_name - kChunkHeaderBytes);
  image.most_idat_length = read->chunks.idat_limit;
  image.width = read->width;
  image.height = read->height;
  image.interlaced = read->interlaced;
  image.decode = &read->decode;
  image.rows = read->rows;
  if (!PartsWorthLookingFor(image)) return false;
  uint64_t end_at = 0;
  const bool parts = ReadImageParts(image, &end_at);
  // A long holds where the chunks after the image data begin only in files of up to 2 GiB
  // on some systems; larger ones are read again as one stream.
  const bool placed = parts && end_at <= static_cast<uint64_t>(LONG_MAX) &&
                      std::fseek(read->chunks.stream, static_cast<long>(end_at), SEEK_SET) == 0;
  if (!placed) {
    std::fseek(read->chunks.stream, after_name, SEEK_SET);
    return false;
  }
  return true;
}

// The chunks after the image data, read part by part: the chunk reader and its buffer.
bool ReadChunksAfterParts(ImageRead* read) {
  read->chunks.buffer_bytes = kInputBytes;
  read->chunks.buffer = AllocateFor(read, read->chunks.buffer_bytes);
  return read->chunks.buffer && ReadChunksToEnd(&read->chunks);
}

bool Run(ImageRead* read) {
  if (ReadParts(read)) return ReadChunksAfterParts(read);
  return FindImageData(read) && StartInflating(read) && DecodeImageData(read) &&
         EndImageStream(&read->inflate, &read->chunks) && ReadChunksToEnd(&read->chunks);
}

// Why the read declined.  On two threads the second stage's reason concerns data before
// whatever the first stage was at, so it comes first.
ReadDecline ReasonOf(const ImageRead& read) {
  for (const ReadDecline reason :
       {read.decode.decline, read.decline, read.inflate.decline, read.chunks.decline}) {
    if (reason != ReadDecline::none) return reason;
  }
  return ReadDecline::none;
}

}  // namespace

bool ImageReadTakes(const PngHeader& header) {
  if (LibpngReadsForced()) return false;
  switch (header.color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return header.bit_depth <= 16;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return header.bit_depth == 8 || header.bit_depth == 16;
    default:
      return false;
  }
}

bool ReadImageData(FILE* stream, const PngHeader& header, bool interlaced, const RowLayout& layout,
                   uint8_t** rows) {
  ImageRead read{};
  read.layout = &layout;
  read.width = header.width;
  read.height = header.height;
  read.interlaced = interlaced;
  read.rows = rows;
  // 65,535 pixels of 64 bits at most.
  const auto row_bytes = static_cast<size_t>(PackedBytes(header.width, layout.pixel_bits));
  read.decode.row_bytes = row_bytes;
  read.decode.unfilter = UnfilterFor(layout.pixel_bytes);
  read.decode.store = RowStoreFor(layout);
  read.plan = PlanOf(read, row_bytes);
  read.filtered_bytes = 0;
  for (unsigned p = 0; p < read.plan.count; ++p) {
    const Adam7Pass& pass = read.plan.passes[p];
    read.filtered_bytes += uint64_t{pass.height} * (pass.row_bytes + 1);
  }
  read.chunks.stream = stream;
  read.chunks.idat_limit =
      IdatLimit(header.width, header.height, layout.channels, layout.bit_depth, interlaced);

  const bool done = Run(&read);
  EndImageInflate(&read.inflate);
  Free(read.chunks.buffer);
  for (uint8_t* batch : read.batches) Free(batch);
  Free(read.decode.previous);
  Free(read.decode.stored);
  const ReadDecline reason = done ? ReadDecline::none : ReasonOf(read);
  NoteReadDecline(reason, reason == ReadDecline::inflate ? read.inflate.detail : nullptr);
  if (done) NoteImageReadDone();
  return done;
}

}  // namespace kvt
