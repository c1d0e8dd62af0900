// The read's own path for the image data (image_read.h): the rooms' steps in order.
//
// The stream is inflated a batch of filtered rows at a time into a slot, each row then
// unfiltered there and stored into the block; the previous row is kept for the first row
// of the next batch.  The two are the stages of RunTwoStages: the calling thread reads the
// chunks and inflates, which allocates (the inflate makes its window on the first call)
// and so must stay where the allocation seam counts; the second thread unfilters and
// stores, touching only the slot, the kept row and the block's rows of the batch.  The
// read thus holds little beyond the block whatever the image: the slots (one on the
// calling thread alone, else up to kThreadedSlots), the compressed data of one read from
// the stream, and the inflate's state.  An interlaced file goes pass by pass on the calling
// thread alone, through one batch buffer of its own; each pass row is stored into one
// more row's buffer and its pixels are put in place from there.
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
// read's second thread"); indexed rows and rows of fewer than 8 bits a pixel, seldom
// filtered and stored by a copy, never do.
constexpr uint64_t kThreadedBytes = uint64_t{1} << 20;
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
  // Rows not interlaced, in batches through the slots of the two stages.
  size_t batch_rows;
  uint8_t* batches[kThreadedSlots];
};

uint8_t* AllocateFor(ImageRead* read, uint64_t bytes) {
  auto* memory = static_cast<uint8_t*>(Allocate(bytes));
  if (!memory) read->decline = ReadDecline::out_of_memory;
  return memory;
}

// --- rows not interlaced ----------------------------------------------------------------

uint32_t RowsOfBatch(const ImageRead& read, uint32_t batch) {
  const uint64_t first = uint64_t{batch} * read.batch_rows;
  const uint64_t left = read.height - first;
  return static_cast<uint32_t>(left < read.batch_rows ? left : read.batch_rows);
}

// The first stage, on the calling thread: a batch of filtered rows inflated into its slot.
bool InflateBatch(void* argument, unsigned slot, uint32_t batch) {
  auto* read = static_cast<ImageRead*>(argument);
  return InflateImageData(&read->inflate, &read->chunks, read->batches[slot],
                          RowsOfBatch(*read, batch) * (read->decode.row_bytes + 1));
}

struct BatchRows {
  uint8_t** rows;  // the block's rows of the batch
};

uint8_t* BatchRow(void* argument, uint32_t index) {
  return static_cast<BatchRows*>(argument)->rows[index];
}

// The second stage, perhaps on the second thread: the batch's rows unfiltered in place
// and stored.  It touches only the batch, `previous` and the block's rows of the batch.
bool StoreBatch(void* argument, unsigned slot, uint32_t batch) {
  auto* read = static_cast<ImageRead*>(argument);
  RowDecode* decode = &read->decode;
  const size_t row_bytes = decode->row_bytes;
  const uint32_t count = RowsOfBatch(*read, batch);
  BatchRows rows{read->rows + uint64_t{batch} * read->batch_rows};
  const RowTarget target{BatchRow, nullptr, &rows};
  // `previous` is zero-filled for the image's first row.
  if (!DecodeLines(decode, read->batches[slot], count, decode->previous, row_bytes, read->width,
                   target)) {
    return false;
  }
  // The slot is inflated into again while the next batch is unfiltered: its last row is
  // kept for the next row's filter.
  std::memcpy(decode->previous, read->batches[slot] + (count - 1) * (row_bytes + 1) + 1, row_bytes);
  return true;
}

// Whether a second thread pays for itself: rows that are filtered, of enough data, and
// more than one processor.
bool WorthASecondThread(const ImageRead& read) {
  if (ThreadedReadsForced()) return true;
  const bool seldom_filtered =
      read.layout->color_type == PNG_COLOR_TYPE_PALETTE || read.layout->bit_depth < 8;
  return read.filtered_bytes >= kThreadedBytes && !seldom_filtered && WriteThreads() >= 2;
}

bool DecodeRows(ImageRead* read) {
  read->decode.previous = AllocateFor(read, read->decode.row_bytes);
  if (!read->decode.previous) return false;
  std::memset(read->decode.previous, 0, read->decode.row_bytes);
  const size_t filtered = read->decode.row_bytes + 1;
  const uint32_t height = read->height;
  const bool thread = WorthASecondThread(*read);
  size_t batch_rows = ThreadedReadsForced() ? kForcedBatchRows : kBatchBytes / filtered;
  if (batch_rows == 0) batch_rows = 1;
  if (batch_rows > height) batch_rows = height;
  read->batch_rows = batch_rows;
  const uint64_t batches = (height + uint64_t{batch_rows} - 1) / batch_rows;
  // On one thread a batch is unfiltered before the next is inflated, so one slot does.
  unsigned slots = 1;
  if (thread) {
    const uint64_t fit = kThreadedSlotBytes / (uint64_t{batch_rows} * filtered);
    slots = fit < 2 ? 2 : fit > kThreadedSlots ? kThreadedSlots : static_cast<unsigned>(fit);
  }
  if (slots > batches) slots = static_cast<unsigned>(batches);
  for (unsigned slot = 0; slot < slots; ++slot) {
    read->batches[slot] = AllocateFor(read, batch_rows * filtered);
    if (!read->batches[slot]) return false;
  }

  TwoStages stages{};
  stages.count = static_cast<uint32_t>(batches);
  stages.slots = slots;
  stages.argument = read;
  stages.first = InflateBatch;
  stages.second = StoreBatch;
  bool threaded = false;
  const bool done = RunTwoStages(stages, thread, &threaded);
  if (threaded) NoteSecondThreadRan();
  return done;
}

// --- interlaced rows --------------------------------------------------------------------
//
// Each pass is unfiltered from a row of zeros above its first row.  The last pass holds
// whole rows of the image, which are stored straight into the block.

// The buffers of the passes, each sized for the largest pass that needs it.
struct PassBuffers {
  uint8_t* batch;     // filtered pass rows inflated at a time
  uint8_t* previous;  // the pass row above the batch's first, unfiltered
  uint8_t* stored;    // a pass row as the store leaves it, before its pixels are placed
};

uint64_t BatchRowsOf(uint64_t filtered_row) {
  const uint64_t rows = kBatchBytes / filtered_row;
  return rows == 0 ? 1 : rows;
}

bool AllocatePassBuffers(ImageRead* read, const Adam7Image& image, PassBuffers* buffers) {
  uint64_t batch_bytes = 0;
  uint64_t stored_bytes = 0;
  for (const Adam7Pass& pass : image.passes) {
    if (!PassHasRows(pass)) continue;
    const uint64_t rows = BatchRowsOf(pass.row_bytes + 1);
    const uint64_t batch = (rows < pass.height ? rows : pass.height) * (pass.row_bytes + 1);
    if (batch > batch_bytes) batch_bytes = batch;
    // What the store writes: whole bytes of 4-bit pixels where it widens 2-bit ones.
    const unsigned bits = read->decode.store.block_bits;
    const uint64_t stored = bits == 24                     ? uint64_t{pass.width} * 3
                            : read->layout->bit_depth == 2 ? 2 * pass.row_bytes
                                                           : pass.row_bytes;
    if (!PassHoldsWholeRows(pass) && stored > stored_bytes) stored_bytes = stored;
  }
  // The first pass is never empty, so every buffer has a size.
  buffers->batch = AllocateFor(read, batch_bytes);
  buffers->previous = buffers->batch ? AllocateFor(read, image.widest_row_bytes) : nullptr;
  buffers->stored = buffers->previous ? AllocateFor(read, stored_bytes) : nullptr;
  return buffers->stored != nullptr;
}

// A run of one pass's rows: the last pass's go straight into the block, the others' into
// the stored row, their pixels then put in place.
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
  if (!PassHoldsWholeRows(*run->pass)) {
    PlacePixels(run->stored, *run->pass, run->stored_bits, ImageRowOf(*run, index));
  }
}

bool DecodePass(ImageRead* read, const Adam7Pass& pass, const PassBuffers& buffers) {
  const auto row_bytes = static_cast<size_t>(pass.row_bytes);
  const size_t filtered = row_bytes + 1;
  const uint64_t batch_rows = BatchRowsOf(filtered);
  PassRows run{read->rows, &pass, 0, buffers.stored, read->decode.store.block_bits};
  const RowTarget target{PassRowTarget, PlacePassRow, &run};
  std::memset(buffers.previous, 0, row_bytes);
  for (uint32_t row = 0; row < pass.height;) {
    const uint64_t left = uint64_t{pass.height} - row;
    const auto count = static_cast<uint32_t>(batch_rows < left ? batch_rows : left);
    if (!InflateImageData(&read->inflate, &read->chunks, buffers.batch, count * filtered)) {
      return false;
    }
    run.first = row;
    if (!DecodeLines(&read->decode, buffers.batch, count, buffers.previous, row_bytes, pass.width,
                     target)) {
      return false;
    }
    std::memcpy(buffers.previous, buffers.batch + (count - 1) * filtered + 1, row_bytes);
    row += count;
  }
  return true;
}

bool DecodePasses(ImageRead* read) {
  const Adam7Image image = Adam7ImageOf(read->width, read->height, read->layout->pixel_bits);
  PassBuffers buffers{};
  bool decoded = AllocatePassBuffers(read, image, &buffers);
  for (unsigned p = 0; decoded && p < kAdam7Passes; ++p) {
    if (PassHasRows(image.passes[p])) decoded = DecodePass(read, image.passes[p], buffers);
  }
  Free(buffers.batch);
  Free(buffers.previous);
  Free(buffers.stored);
  return decoded;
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

// Every row inflated, unfiltered and stored (and, interlaced, its pixels placed).
bool DecodeImageData(ImageRead* read) {
  return read->interlaced ? DecodePasses(read) : DecodeRows(read);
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
  read.decode.row_bytes = static_cast<size_t>(PackedBytes(header.width, layout.pixel_bits));
  read.decode.unfilter = UnfilterFor(layout.pixel_bytes);
  read.decode.store = RowStoreFor(layout);
  read.filtered_bytes =
      interlaced ? Adam7ImageOf(header.width, header.height, layout.pixel_bits).filtered_bytes
                 : uint64_t{header.height} * (read.decode.row_bytes + 1);
  read.chunks.stream = stream;
  read.chunks.idat_limit =
      IdatLimit(header.width, header.height, layout.channels, layout.bit_depth, interlaced);

  const bool done = Run(&read);
  EndImageInflate(&read.inflate);
  Free(read.chunks.buffer);
  for (uint8_t* batch : read.batches) Free(batch);
  Free(read.decode.previous);
  const ReadDecline reason = done ? ReadDecline::none : ReasonOf(read);
  NoteReadDecline(reason, reason == ReadDecline::inflate ? read.inflate.detail : nullptr);
  if (done) NoteImageReadDone();
  return done;
}

}  // namespace kvt
