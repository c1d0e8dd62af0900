// The read's own path for the image data (image_read.h).
//
// The zlib stream is inflated a batch of filtered rows at a time into a slot, each row
// then unfiltered there and stored into the block; the previous row is kept for the
// first row of the next batch.  The two are the stages of RunTwoStages: the calling
// thread reads the chunks and inflates, which allocates (zlib makes its window on the
// first inflate) and so must stay where the allocation seam counts; the second thread
// unfilters and stores, touching only the slot, the kept row and the block's rows of the
// batch.  The read thus holds little beyond the block whatever the image: the slots (one
// on the calling thread alone, else kThreadedSlots), the compressed data of one read from
// the stream, and zlib's state.  An interlaced file goes pass by pass on the calling
// thread alone, through one batch buffer of its own; each pass row is stored into one
// more row's buffer and its pixels are put in place from there, so it holds no more than
// that row besides.
#include "image_read.h"

#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "image_write.h"
#include "ordered_jobs.h"
#include "seams.h"
#include "unfilter.h"

namespace kvt {
namespace {

thread_local bool libpng_forced = false;
thread_local bool read_threads_forced = false;
thread_local uint64_t reads_done = 0;
thread_local uint64_t threaded_reads = 0;

// Compressed data read at a time, but no more than a small image's data may need, so
// that a small image costs little memory.
constexpr size_t kInputBytes = size_t{128} << 10;
constexpr uint64_t kInputSlack = 1024;
constexpr size_t kBatchBytes = size_t{256} << 10;  // filtered rows inflated at a time
// Inflating takes about 70 % of a large truecolour read's time and unfiltering and
// storing the rest, so a second thread that unfilters while the calling thread inflates
// the next batch saves most of that rest.  Measured (bench preset, a thread for every
// image against KVTPNG32_THREADS=1): an image of one batch (256 x 256 truecolour) loses
// 0.1 to 0.2 ms to starting and joining the thread; 1 MiB of filtered data (1024 x 1024
// grey, 8-bit) gains 9 %, 3 MiB (1024 x 1024 RGB) 11 %, 48 MiB (4096 x 4096 RGB) 22 %.
// Indexed rows and rows of fewer than 8 bits a pixel are another matter: libpng (and the
// module's write) leave them unfiltered by default, and their store is a copy, so the
// second thread has less to do than handing it the batch costs: 1024 x 1024 indexed lost
// 15 %, 4096 x 4096 indexed 4 % and 1-bit 12 %.  They stay on the calling thread at every
// size.  (8-bit grey, a copy too, gains as truecolour does: its rows are filtered.)
constexpr uint64_t kThreadedBytes = uint64_t{1} << 20;
// Batches inflated ahead of the one being unfiltered, plus that one: six, 1.5 MiB, so that
// an uneven batch on either thread (the block's first touch of its pages falls on the
// storing) seldom makes the other wait; three left the calling thread waiting, 4096 x 4096
// RGBA read 5 % slower.
constexpr unsigned kThreadedSlots = 6;
// What the slots may hold together: six batches of 256 KiB, but only two of the widest
// rows (a batch holds one whole row at least, up to 512 KiB), so that a read holds little
// more beside the block on two threads than on one.
constexpr uint64_t kThreadedSlotBytes = uint64_t{kThreadedSlots} * kBatchBytes;
// The batch of the test seam's forced threading: two rows, so that even a small image
// takes several batches through the slots.
constexpr size_t kForcedBatchRows = 2;
constexpr uint32_t kLargestChunkLength = PNG_UINT_31_MAX;
// The module caps libpng's chunk buffers at this (header_read.cpp); a longer chunk after
// the image data meets libpng's length check, which this path leaves to libpng.
constexpr uint32_t kLargestSkippedChunk = 1u << 20;

// How a row of the file becomes a row of the block.
enum class RowStore : uint8_t {
  copy,        // 1, 4 or 8 bits a pixel, as they are
  widen_two,   // 2 bits a pixel to 4
  grey_16,     // 16-bit grey: the high byte three times
  rgb_8,       // red, green, blue to blue, green, red
  rgb_16,      // the same with the high bytes
  keyed_grey,  // 1 to 8 bits with a tRNS grey: the key's pixels become the background
  grey_alpha,  // 8- or 16-bit grey and alpha over the background, three times
  rgb_alpha,   // 8- or 16-bit RGBA over the background, blue, green, red
};

// --- memory -----------------------------------------------------------------------------

void* Allocate(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  if (!AllocationMayProceed(AllocationSite::image_read)) return nullptr;
  void* memory = std::malloc(static_cast<size_t>(bytes));
  if (memory) NoteHeapAllocated();
  return memory;
}

void Free(void* memory) {
  if (memory) NoteHeapFreed();
  std::free(memory);
}

voidpf AllocateForZlib(voidpf opaque, uInt items, uInt size) {
  (void)opaque;
  return Allocate(uint64_t{items} * size);
}

void FreeForZlib(voidpf opaque, voidpf memory) {
  (void)opaque;
  Free(memory);
}

// --- the state of one read --------------------------------------------------------------

struct ImageRead {
  FILE* stream;
  const PngHeader* header;
  const Compositing* compositing;
  uint8_t** rows;
  RowStore store;
  bool interlaced;          // Adam7: seven passes of rows (png_get_interlace_type)
  size_t row_bytes;         // of a filtered row, without its filter byte: at most 524,280
  unsigned pixel_bits;      // of a pixel as the file stores it
  unsigned pixel_bytes;     // the filters' distance: bytes of a pixel, at least one
  uint8_t last_mask;        // the bits of a row's last byte that hold pixels
  uint64_t idat_limit;      // the longest IDAT chunk libpng takes without complaint
  uint64_t filtered_bytes;  // of the inflated image data: every row with its filter byte

  uint8_t* input;
  size_t input_bytes;                // of the buffer
  size_t batch_rows;                 // filtered rows inflated at a time
  uint8_t* batches[kThreadedSlots];  // the slots of the two stages
  uint8_t* previous;                 // the last row of the batch before, unfiltered
  z_stream zlib;
  bool zlib_ready;
  bool stream_ended;

  uint32_t chunk_left;  // bytes of the current chunk's data not yet read
  uint32_t crc;         // of the current chunk's name and the data read so far
};

uint32_t BigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

bool ReadExactly(ImageRead* read, uint8_t* data, size_t length) {
  return std::fread(data, 1, length, read->stream) == length;
}

// The longest IDAT chunk that libpng 1.6's length check lets pass: the filtered data of
// the whole image and zlib's overhead on it (png_check_chunk_length), or its cap for
// ancillary chunks, whichever is larger.  libpng allows an interlaced file six bytes
// more a row.
uint64_t IdatLimit(const PngHeader& header, unsigned channels, bool interlaced) {
  uint64_t row_factor =
      uint64_t{header.width} * channels * (header.bit_depth > 8 ? 2 : 1) + 1 + (interlaced ? 6 : 0);
  uint64_t limit = PNG_UINT_31_MAX;
  if (header.height <= UINT32_MAX / row_factor) limit = header.height * row_factor;
  if (row_factor > 32566) row_factor = 32566;
  limit += 6 + 5 * (limit / row_factor + 1);
  if (limit > PNG_UINT_31_MAX) limit = PNG_UINT_31_MAX;
  return limit > kLargestSkippedChunk ? limit : kLargestSkippedChunk;
}

// The chunk's CRC, read from the stream, is the one computed.
bool ChunkCrcMatches(ImageRead* read) {
  uint8_t stored[4];
  return ReadExactly(read, stored, 4) && BigEndian32(stored) == read->crc;
}

// The next chunk's length and name; false on a short read or a length libpng refuses.
bool ReadChunkHeader(ImageRead* read, uint8_t name[4]) {
  uint8_t header[8];
  if (!ReadExactly(read, header, 8)) return false;
  const uint32_t length = BigEndian32(header);
  if (length > kLargestChunkLength) return false;
  std::memcpy(name, header + 4, 4);
  read->chunk_left = length;
  read->crc = static_cast<uint32_t>(crc32(0, name, 4));
  return true;
}

// Hands zlib the next compressed bytes: the rest of this IDAT chunk, or of the IDAT
// chunks after it.  False where libpng would meet the end of the image data or a fault.
bool Refill(ImageRead* read) {
  while (read->chunk_left == 0) {
    uint8_t name[4];
    if (!ChunkCrcMatches(read) || !ReadChunkHeader(read, name)) return false;
    if (std::memcmp(name, "IDAT", 4) != 0 || read->chunk_left > read->idat_limit) return false;
  }
  const size_t length = read->chunk_left < read->input_bytes ? read->chunk_left : read->input_bytes;
  if (!ReadExactly(read, read->input, length)) return false;
  read->crc = static_cast<uint32_t>(crc32(read->crc, read->input, static_cast<uInt>(length)));
  read->chunk_left -= static_cast<uint32_t>(length);
  read->zlib.next_in = read->input;
  read->zlib.avail_in = static_cast<uInt>(length);
  return true;
}

// Fills `length` bytes at `out` with inflated data; false where the data ends early or
// is damaged.
bool Inflate(ImageRead* read, uint8_t* out, size_t length) {
  read->zlib.next_out = out;
  read->zlib.avail_out = static_cast<uInt>(length);
  while (read->zlib.avail_out > 0) {
    if (read->stream_ended) return false;
    if (read->zlib.avail_in == 0 && !Refill(read)) return false;
    const int result = inflate(&read->zlib, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      read->stream_ended = true;
    } else if (result != Z_OK) {
      return false;
    }
  }
  return true;
}

// After the last row: the stream must end there, within the chunk it ends, and that
// chunk's CRC be right.  libpng takes some files that end otherwise (more data, a missing
// check value), but those are left to it.
bool FinishImageData(ImageRead* read) {
  while (!read->stream_ended) {
    if (read->zlib.avail_in == 0 && !Refill(read)) return false;
    uint8_t extra;
    read->zlib.next_out = &extra;
    read->zlib.avail_out = 1;
    const int result = inflate(&read->zlib, Z_NO_FLUSH);
    if (read->zlib.avail_out == 0) return false;  // more data than rows
    if (result == Z_STREAM_END) {
      read->stream_ended = true;
    } else if (result != Z_OK) {
      return false;
    }
  }
  return read->zlib.avail_in == 0 && read->chunk_left == 0 && ChunkCrcMatches(read);
}

// Skips the rest of the current chunk, its CRC checked.
bool SkipChunk(ImageRead* read) {
  while (read->chunk_left > 0) {
    const size_t length =
        read->chunk_left < read->input_bytes ? read->chunk_left : read->input_bytes;
    if (!ReadExactly(read, read->input, length)) return false;
    read->crc = static_cast<uint32_t>(crc32(read->crc, read->input, static_cast<uInt>(length)));
    read->chunk_left -= static_cast<uint32_t>(length);
  }
  return ChunkCrcMatches(read);
}

// The chunks after the image data, as png_read_end takes them with the module's settings,
// but only those whose handling cannot fail or change anything: the chunks the module has
// libpng skip unread (header_read.cpp) and tIME, each of a length that libpng's check
// lets pass, then IEND, empty.  Its CRC checked, libpng reads no further.
bool ReadToEnd(ImageRead* read) {
  static constexpr char kSkippable[] = "tEXtzTXtiTXtsPLTpCALsCALeXIfiCCPtIME";
  for (;;) {
    uint8_t name[4];
    if (!ReadChunkHeader(read, name)) return false;
    if (std::memcmp(name, "IEND", 4) == 0) return read->chunk_left == 0 && ChunkCrcMatches(read);
    bool skippable = false;
    for (size_t i = 0; i + 4 < sizeof kSkippable; i += 4) {
      if (std::memcmp(name, kSkippable + i, 4) == 0) skippable = true;
    }
    if (!skippable || read->chunk_left > kLargestSkippedChunk || !SkipChunk(read)) return false;
  }
}

// --- rows -------------------------------------------------------------------------------

// libpng's compositing without gamma (png_do_compose, png_composite and
// png_composite_16 as pnglibconf.h builds them, without division), in its integer types.
inline uint8_t Composite8(unsigned fg, unsigned alpha, uint16_t bg) {
  const auto temp = static_cast<uint16_t>(static_cast<uint16_t>(fg) * static_cast<uint16_t>(alpha) +
                                          bg * static_cast<uint16_t>(255 - alpha) + 128);
  return static_cast<uint8_t>(((temp + (temp >> 8)) >> 8) & 0xFF);
}

inline uint16_t Composite16(uint32_t fg, uint32_t alpha, uint16_t bg) {
  const uint32_t temp = fg * alpha + uint32_t{bg} * (65535 - alpha) + 32768;
  return static_cast<uint16_t>(0xFFFF & ((temp + (temp >> 16)) >> 16));
}

inline uint16_t Sample16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// What libpng's 16-to-8-bit cut keeps of a composited 16-bit sample: its high byte.
inline uint8_t High(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}

// The key's pixels of a 1- to 8-bit grey row, replaced in the stored bits by the
// background grey as png_do_compose replaces them.
void ComposeKeyedGrey(const ImageRead& read, uint8_t* out) {
  const unsigned depth = read.header->bit_depth;
  const uint16_t key = read.compositing->key.gray;
  const uint16_t background = read.compositing->background.gray;
  if (depth == 8) {
    for (uint32_t x = 0; x < read.header->width; ++x) {
      if (out[x] == key) out[x] = static_cast<uint8_t>(background);
    }
    return;
  }
  const unsigned top = 8 - depth;  // the shift of a byte's first pixel
  const unsigned sample_mask = (1u << depth) - 1;
  // png_do_compose's masks: 0x7f7f, 0x3f3f or 0x0f0f, shifted to clear one pixel.
  const unsigned clear = (~(sample_mask << top) & 0xFFu) * 0x0101u;
  uint8_t* p = out;
  unsigned shift = top;
  for (uint32_t x = 0; x < read.header->width; ++x) {
    if (((*p >> shift) & sample_mask) == key) {
      unsigned tmp = *p & (clear >> (top - shift));
      tmp |= static_cast<unsigned>(background << shift);
      *p = static_cast<uint8_t>(tmp & 0xFF);
    }
    if (shift == 0) {
      shift = top;
      ++p;
    } else {
      shift -= depth;
    }
  }
}

void StoreGreyAlpha(const ImageRead& read, const uint8_t* in, uint8_t* out) {
  const uint16_t bg = read.compositing->background.gray;
  const uint32_t width = read.header->width;
  for (uint32_t x = 0; x < width; ++x, out += 3) {
    uint8_t g;
    if (read.header->bit_depth == 8) {
      const unsigned a = in[2 * x + 1];
      g = in[2 * x];
      if (a == 0) {
        g = static_cast<uint8_t>(bg);
      } else if (a < 0xFF) {
        g = Composite8(g, a, bg);
      }
    } else {
      const uint16_t a = Sample16(in + 4 * x + 2);
      uint16_t v = Sample16(in + 4 * x);
      if (a == 0) {
        v = bg;
      } else if (a < 0xFFFF) {
        v = Composite16(v, a, bg);
      }
      g = High(v);
    }
    out[0] = g;
    out[1] = g;
    out[2] = g;
  }
}

void StoreRgbAlpha(const ImageRead& read, const uint8_t* in, uint8_t* out) {
  const png_color_16& bg = read.compositing->background;
  const uint32_t width = read.header->width;
  if (read.header->bit_depth == 8) {
    for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
      const unsigned a = in[3];
      if (a == 0xFF) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      } else if (a == 0) {
        out[0] = static_cast<uint8_t>(bg.blue);
        out[1] = static_cast<uint8_t>(bg.green);
        out[2] = static_cast<uint8_t>(bg.red);
      } else {
        out[0] = Composite8(in[2], a, bg.blue);
        out[1] = Composite8(in[1], a, bg.green);
        out[2] = Composite8(in[0], a, bg.red);
      }
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, in += 8, out += 3) {
    const uint16_t a = Sample16(in + 6);
    if (a == 0xFFFF) {
      out[0] = in[4];
      out[1] = in[2];
      out[2] = in[0];
    } else if (a == 0) {
      out[0] = High(bg.blue);
      out[1] = High(bg.green);
      out[2] = High(bg.red);
    } else {
      out[0] = High(Composite16(Sample16(in + 4), a, bg.blue));
      out[1] = High(Composite16(Sample16(in + 2), a, bg.green));
      out[2] = High(Composite16(Sample16(in), a, bg.red));
    }
  }
}

// 8- or 16-bit truecolour with a tRNS colour: the key's pixels become the background.
void StoreKeyedRgb(const ImageRead& read, const uint8_t* in, uint8_t* out) {
  const png_color_16& key = read.compositing->key;
  const png_color_16& bg = read.compositing->background;
  const uint32_t width = read.header->width;
  if (read.header->bit_depth == 8) {
    for (uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
      if (in[0] == key.red && in[1] == key.green && in[2] == key.blue) {
        out[0] = static_cast<uint8_t>(bg.blue);
        out[1] = static_cast<uint8_t>(bg.green);
        out[2] = static_cast<uint8_t>(bg.red);
      } else {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, in += 6, out += 3) {
    if (Sample16(in) == key.red && Sample16(in + 2) == key.green && Sample16(in + 4) == key.blue) {
      out[0] = High(bg.blue);
      out[1] = High(bg.green);
      out[2] = High(bg.red);
    } else {
      out[0] = in[4];
      out[1] = in[2];
      out[2] = in[0];
    }
  }
}

// 16-bit grey, its tRNS grey (if any) becoming the background, three times.
void StoreKeyedGrey16(const ImageRead& read, const uint8_t* in, uint8_t* out) {
  const uint16_t key = read.compositing->key.gray;
  const uint8_t bg = High(read.compositing->background.gray);
  for (uint32_t x = 0; x < read.header->width; ++x, in += 2, out += 3) {
    const uint8_t g = Sample16(in) == key ? bg : in[0];
    out[0] = g;
    out[1] = g;
    out[2] = g;
  }
}

// Four 2-bit pixels a byte become two 4-bit pixels a byte, from the right, in place.
void WidenTwoBits(uint8_t* row, uint64_t packed_bytes) {
  for (uint64_t i = packed_bytes; i-- > 0;) {
    const unsigned b = row[i];
    row[2 * i] = static_cast<uint8_t>((b & 0xC0) >> 2 | (b & 0x30) >> 4);
    row[2 * i + 1] = static_cast<uint8_t>((b & 0x0C) << 2 | (b & 0x03));
  }
}

void StoreRow(const ImageRead& read, const uint8_t* in, uint8_t* out) {
  const uint32_t width = read.header->width;
  const bool keyed = read.compositing->on && read.compositing->has_key;
  switch (read.store) {
    case RowStore::keyed_grey:
      std::memcpy(out, in, read.row_bytes);
      out[read.row_bytes - 1] &= read.last_mask;
      ComposeKeyedGrey(read, out);
      if (read.header->bit_depth == 2) WidenTwoBits(out, read.row_bytes);
      return;
    case RowStore::grey_alpha:
      StoreGreyAlpha(read, in, out);
      return;
    case RowStore::rgb_alpha:
      StoreRgbAlpha(read, in, out);
      return;
    default:
      break;
  }
  if (keyed && read.store == RowStore::grey_16) {
    StoreKeyedGrey16(read, in, out);
    return;
  }
  if (keyed && (read.store == RowStore::rgb_8 || read.store == RowStore::rgb_16)) {
    StoreKeyedRgb(read, in, out);
    return;
  }
  switch (read.store) {
    case RowStore::copy:
      std::memcpy(out, in, read.row_bytes);
      // libpng stores a row's last byte only in the bits that hold pixels, and the block's
      // other bits are zero.
      out[read.row_bytes - 1] &= read.last_mask;
      return;
    case RowStore::widen_two:
      for (uint64_t i = 0; i < read.row_bytes; ++i) {
        const unsigned b = i + 1 == read.row_bytes ? in[i] & read.last_mask : in[i];
        out[2 * i] = static_cast<uint8_t>((b & 0xC0) >> 2 | (b & 0x30) >> 4);
        out[2 * i + 1] = static_cast<uint8_t>((b & 0x0C) << 2 | (b & 0x03));
      }
      return;
    case RowStore::grey_16:
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t g = in[2 * x];
        out[3 * x] = g;
        out[3 * x + 1] = g;
        out[3 * x + 2] = g;
      }
      return;
    case RowStore::rgb_8:
      for (uint32_t x = 0; x < width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
      return;
    case RowStore::rgb_16:
      for (uint32_t x = 0; x < width; ++x) {
        out[3 * x] = in[6 * x + 4];
        out[3 * x + 1] = in[6 * x + 2];
        out[3 * x + 2] = in[6 * x];
      }
      return;
    default:
      return;
  }
}

uint32_t RowsOfBatch(const ImageRead& read, uint32_t batch) {
  const uint64_t first = uint64_t{batch} * read.batch_rows;
  const uint64_t left = read.header->height - first;
  return static_cast<uint32_t>(left < read.batch_rows ? left : read.batch_rows);
}

// The first stage, on the calling thread: a batch of filtered rows inflated into its slot.
bool InflateBatch(void* argument, unsigned slot, uint32_t batch) {
  auto* read = static_cast<ImageRead*>(argument);
  return Inflate(read, read->batches[slot], RowsOfBatch(*read, batch) * (read->row_bytes + 1));
}

// The second stage, perhaps on the second thread: the batch's rows unfiltered in place
// and stored.  It touches only the batch, `previous` and the block's rows of the batch.
bool StoreBatch(void* argument, unsigned slot, uint32_t batch) {
  auto* read = static_cast<ImageRead*>(argument);
  const size_t filtered = read->row_bytes + 1;
  const uint32_t count = RowsOfBatch(*read, batch);
  uint32_t row = static_cast<uint32_t>(uint64_t{batch} * read->batch_rows);
  const uint8_t* above = read->previous;  // zero-filled for the image's first row
  for (uint32_t i = 0; i < count; ++i, ++row) {
    uint8_t* line = read->batches[slot] + i * filtered;
    if (!UnfilterRow(line[0], line + 1, above, read->row_bytes, read->pixel_bytes)) return false;
    StoreRow(*read, line + 1, read->rows[row]);
    above = line + 1;
  }
  // The slot is inflated into again while the next batch is unfiltered: its last row is
  // kept for the next row's filter.
  std::memcpy(read->previous, above, read->row_bytes);
  return true;
}

bool DecodeRows(ImageRead* read) {
  const size_t filtered = read->row_bytes + 1;
  const uint32_t height = read->header->height;
  const uint64_t filtered_bytes = uint64_t{height} * filtered;
  const bool seldom_filtered =
      read->header->color_type == PNG_COLOR_TYPE_PALETTE || read->header->bit_depth < 8;
  const bool thread = read_threads_forced ||
                      (filtered_bytes >= kThreadedBytes && !seldom_filtered && WriteThreads() >= 2);
  size_t batch_rows = read_threads_forced ? kForcedBatchRows : kBatchBytes / filtered;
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
    read->batches[slot] = static_cast<uint8_t*>(Allocate(batch_rows * filtered));
    if (!read->batches[slot]) return false;
  }
  read->previous = static_cast<uint8_t*>(Allocate(read->row_bytes));
  if (!read->previous) return false;
  std::memset(read->previous, 0, read->row_bytes);

  TwoStages stages{};
  stages.count = static_cast<uint32_t>(batches);
  stages.slots = slots;
  stages.argument = read;
  stages.first = InflateBatch;
  stages.second = StoreBatch;
  bool threaded = false;
  const bool done = RunTwoStages(stages, thread, &threaded);
  if (threaded) ++threaded_reads;
  return done && FinishImageData(read);
}

// --- interlaced rows --------------------------------------------------------------------
//
// An Adam7 file's stream holds seven passes in turn, each a run of filtered rows of the
// pass's width: a pass of no columns or no rows has none, not even their filter bytes.
// Each pass is unfiltered from a row of zeros above its first row.  libpng transforms
// each pass row as it would an image row of that width, then puts its pixels at their
// places in the image row (png_combine_row); every transformation works pixel by pixel,
// so StoreRow on a pass row, its pixels then put in place, gives libpng's block.  The
// last pass holds whole rows of the image, the odd ones, which no other pass touches:
// they are stored straight into the block.

// Where a pass's pixels lie: the column and row of its first pixel, and its steps.
struct Adam7Pass {
  uint8_t column;
  uint8_t row;
  uint8_t column_step;
  uint8_t row_step;
};

constexpr Adam7Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr unsigned kLastPass = 6;

// Pixels of a pass along a side of `size` pixels, from `start` in steps of `step`.
uint32_t PassExtent(uint32_t size, unsigned start, unsigned step) {
  return size > start ? static_cast<uint32_t>((uint64_t{size} - start + step - 1) / step) : 0;
}

uint64_t PassRowBytes(uint32_t pass_width, unsigned pixel_bits) {
  return (uint64_t{pass_width} * pixel_bits + 7) / 8;
}

uint64_t InterlacedFilteredBytes(const PngHeader& header, unsigned pixel_bits) {
  uint64_t bytes = 0;
  for (const Adam7Pass& pass : kAdam7) {
    const uint32_t width = PassExtent(header.width, pass.column, pass.column_step);
    const uint32_t height = PassExtent(header.height, pass.row, pass.row_step);
    if (width > 0) bytes += uint64_t{height} * (PassRowBytes(width, pixel_bits) + 1);
  }
  return bytes;
}

// Bits of a pixel as StoreRow leaves it: the block's (2-bit pixels widened to 4).
unsigned StoredPixelBits(const ImageRead& read) {
  switch (read.store) {
    case RowStore::copy:
      return read.header->bit_depth;
    case RowStore::widen_two:
      return 4;
    case RowStore::keyed_grey:
      return read.header->bit_depth == 2 ? 4 : read.header->bit_depth;
    default:
      return 24;
  }
}

// Bytes StoreRow writes for a pass row of `width` pixels and `row_bytes` filtered bytes:
// whole bytes of 4-bit pixels where it widens 2-bit ones.
uint64_t StoredBytes(const ImageRead& read, uint32_t width, uint64_t row_bytes) {
  const unsigned bits = StoredPixelBits(read);
  if (bits == 24) return uint64_t{width} * 3;
  return read.header->bit_depth == 2 ? 2 * row_bytes : row_bytes;
}

// Puts the `count` pixels of a stored pass row (of `bits` bits each: 1, 4, 8 or 24) at
// columns `first`, `first + step` and so on of a block row.  A pixel of less than a byte
// goes into its own bits alone, as png_combine_row puts it: the byte's other bits belong to
// other passes' pixels, or lie past the row's last pixel, where they stay zero.
void PlacePixels(const uint8_t* in, uint32_t count, unsigned bits, unsigned first, unsigned step,
                 uint8_t* out) {
  if (bits == 24) {
    uint8_t* at = out + uint64_t{first} * 3;
    for (uint32_t i = 0; i < count; ++i, in += 3, at += uint64_t{step} * 3) {
      at[0] = in[0];
      at[1] = in[1];
      at[2] = in[2];
    }
    return;
  }
  if (bits == 8) {
    for (uint32_t i = 0; i < count; ++i) out[first + uint64_t{i} * step] = in[i];
    return;
  }
  const unsigned mask = (1u << bits) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t from = uint64_t{i} * bits;
    const unsigned value = in[from / 8] >> (8 - bits - from % 8) & mask;
    const uint64_t to = (first + uint64_t{i} * step) * bits;
    const unsigned shift = static_cast<unsigned>(8 - bits - to % 8);
    out[to / 8] = static_cast<uint8_t>((out[to / 8] & ~(mask << shift)) | value << shift);
  }
}

// The buffers of the passes, each sized for the largest pass that needs it.
struct PassBuffers {
  uint8_t* batch;     // filtered pass rows inflated at a time
  uint8_t* previous;  // the pass row above the batch's first, unfiltered
  uint8_t* stored;    // a pass row as StoreRow leaves it, before its pixels are placed
};

bool DecodePasses(ImageRead* read, PassBuffers* buffers) {
  const PngHeader& header = *read->header;
  uint64_t batch_bytes = 0;
  uint64_t previous_bytes = 0;
  uint64_t stored_bytes = 0;
  for (unsigned p = 0; p <= kLastPass; ++p) {
    const uint32_t width = PassExtent(header.width, kAdam7[p].column, kAdam7[p].column_step);
    const uint32_t height = PassExtent(header.height, kAdam7[p].row, kAdam7[p].row_step);
    if (width == 0 || height == 0) continue;
    const uint64_t row_bytes = PassRowBytes(width, read->pixel_bits);
    uint64_t rows = kBatchBytes / (row_bytes + 1);
    if (rows == 0) rows = 1;
    if (rows > height) rows = height;
    if (rows * (row_bytes + 1) > batch_bytes) batch_bytes = rows * (row_bytes + 1);
    if (row_bytes > previous_bytes) previous_bytes = row_bytes;
    const uint64_t stored = StoredBytes(*read, width, row_bytes);
    if (p < kLastPass && stored > stored_bytes) stored_bytes = stored;
  }
  buffers->batch = static_cast<uint8_t*>(Allocate(batch_bytes));
  buffers->previous = static_cast<uint8_t*>(Allocate(previous_bytes));
  buffers->stored = static_cast<uint8_t*>(Allocate(stored_bytes));
  // The first pass is never empty, so every buffer has a size.
  if (!buffers->batch || !buffers->previous || !buffers->stored) return false;

  const unsigned stored_bits = StoredPixelBits(*read);
  for (unsigned p = 0; p <= kLastPass; ++p) {
    const Adam7Pass& pass = kAdam7[p];
    const uint32_t width = PassExtent(header.width, pass.column, pass.column_step);
    const uint32_t height = PassExtent(header.height, pass.row, pass.row_step);
    if (width == 0 || height == 0) continue;
    // StoreRow's view of the pass: an image of the pass's width.  It reads no more of the
    // read than the header, the compositing, the store and the row's sizes.
    PngHeader pass_header = header;
    pass_header.width = width;
    ImageRead view = *read;
    view.header = &pass_header;
    view.row_bytes = static_cast<size_t>(PassRowBytes(width, read->pixel_bits));
    const uint64_t bits = uint64_t{width} * read->pixel_bits;
    view.last_mask = static_cast<uint8_t>(bits % 8 ? 0xFF << (8 - bits % 8) : 0xFF);

    const size_t filtered = view.row_bytes + 1;
    uint64_t batch_rows = kBatchBytes / filtered;
    if (batch_rows == 0) batch_rows = 1;
    std::memset(buffers->previous, 0, view.row_bytes);
    const uint8_t* above = buffers->previous;
    for (uint32_t row = 0; row < height;) {
      const uint32_t count = static_cast<uint32_t>(
          batch_rows < uint64_t{height} - row ? batch_rows : uint64_t{height} - row);
      if (!Inflate(read, buffers->batch, count * filtered)) return false;
      for (uint32_t i = 0; i < count; ++i, ++row) {
        uint8_t* line = buffers->batch + i * filtered;
        if (!UnfilterRow(line[0], line + 1, above, view.row_bytes, read->pixel_bytes)) {
          return false;
        }
        uint8_t* image_row = read->rows[pass.row + uint64_t{row} * pass.row_step];
        if (p == kLastPass) {
          StoreRow(*read, line + 1, image_row);  // a whole image row: the view is the read
        } else {
          StoreRow(view, line + 1, buffers->stored);
          PlacePixels(buffers->stored, width, stored_bits, pass.column, pass.column_step,
                      image_row);
        }
        above = line + 1;
      }
      std::memcpy(buffers->previous, above, view.row_bytes);
      above = buffers->previous;
    }
  }
  return true;
}

bool DecodeInterlacedRows(ImageRead* read) {
  PassBuffers buffers{};
  const bool decoded = DecodePasses(read, &buffers);
  Free(buffers.batch);
  Free(buffers.previous);
  Free(buffers.stored);
  return decoded && FinishImageData(read);
}

bool Start(ImageRead* read) {
  // png_read_info stopped just past the first IDAT chunk's header: it is read again for
  // its length, and its name goes into the chunk's CRC.
  uint8_t name[4];
  if (std::fseek(read->stream, -8, SEEK_CUR) != 0 || !ReadChunkHeader(read, name)) return false;
  if (std::memcmp(name, "IDAT", 4) != 0 || read->chunk_left > read->idat_limit) return false;
  const uint64_t filtered_bytes = read->filtered_bytes;
  read->input_bytes = static_cast<size_t>(
      filtered_bytes + kInputSlack < kInputBytes ? filtered_bytes + kInputSlack : kInputBytes);
  read->input = static_cast<uint8_t*>(Allocate(read->input_bytes));
  if (!read->input) return false;
  read->zlib.zalloc = AllocateForZlib;
  read->zlib.zfree = FreeForZlib;
  // Window bits 0: the window the stream's header declares, as libpng inflates it.  A
  // window smaller than the data makes what inflates depend on the size of the pieces it
  // inflates into; such streams are left to libpng.
  if (inflateInit2(&read->zlib, 0) != Z_OK) return false;
  read->zlib_ready = true;
  return true;
}

bool FirstBytesDeclareFullWindow(ImageRead* read, uint64_t filtered_bytes) {
  if (read->zlib.avail_in == 0 && !Refill(read)) return false;
  const unsigned window_bits = (read->zlib.next_in[0] >> 4) + 8u;
  return window_bits >= 15 || filtered_bytes <= (uint64_t{1} << window_bits);
}

bool Run(ImageRead* read) {
  if (!Start(read)) return false;
  if (!FirstBytesDeclareFullWindow(read, read->filtered_bytes)) return false;
  return (read->interlaced ? DecodeInterlacedRows(read) : DecodeRows(read)) && ReadToEnd(read);
}

}  // namespace

bool ImageReadTakes(const PngHeader& header) {
  if (libpng_forced) return false;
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

bool ReadImageData(FILE* stream, const PngHeader& header, bool interlaced,
                   const Compositing& compositing, uint8_t** rows) {
  ImageRead read{};
  read.stream = stream;
  read.header = &header;
  read.interlaced = interlaced;
  read.compositing = &compositing;
  read.rows = rows;
  const bool colour = (header.color_type & PNG_COLOR_MASK_COLOR) != 0 &&
                      header.color_type != PNG_COLOR_TYPE_PALETTE;
  const bool alpha = (header.color_type & PNG_COLOR_MASK_ALPHA) != 0;
  const unsigned channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  const uint64_t bits = uint64_t{header.width} * header.bit_depth * channels;
  read.row_bytes = static_cast<size_t>((bits + 7) / 8);  // 65,535 pixels of 64 bits at most
  const unsigned pixel_bits = header.bit_depth * channels;
  read.pixel_bits = pixel_bits;
  read.pixel_bytes = pixel_bits < 8 ? 1 : pixel_bits / 8;
  read.last_mask = static_cast<uint8_t>(bits % 8 ? 0xFF << (8 - bits % 8) : 0xFF);
  read.idat_limit = IdatLimit(header, channels, interlaced);
  read.filtered_bytes = interlaced ? InterlacedFilteredBytes(header, pixel_bits)
                                   : uint64_t{header.height} * (read.row_bytes + 1);
  const bool keyed = compositing.on && compositing.has_key;
  if (alpha) {
    read.store = colour ? RowStore::rgb_alpha : RowStore::grey_alpha;
  } else if (colour) {
    read.store = header.bit_depth == 8 ? RowStore::rgb_8 : RowStore::rgb_16;
  } else if (header.bit_depth == 16) {
    read.store = RowStore::grey_16;
  } else if (keyed && header.color_type == PNG_COLOR_TYPE_GRAY) {
    read.store = RowStore::keyed_grey;
  } else {
    read.store = header.bit_depth == 2 ? RowStore::widen_two : RowStore::copy;
  }

  const bool done = Run(&read);
  if (read.zlib_ready) inflateEnd(&read.zlib);
  Free(read.input);
  for (uint8_t* batch : read.batches) Free(batch);
  Free(read.previous);
  if (done) ++reads_done;
  return done;
}

void ForceLibpngReads(bool force) {
  libpng_forced = force;
}

bool LibpngReadsForced() {
  return libpng_forced;
}

uint64_t ImageReadsDone() {
  return reads_done;
}

void ForceThreadedReads(bool force) {
  read_threads_forced = force;
}

uint64_t ThreadedImageReadsDone() {
  return threaded_reads;
}

}  // namespace kvt
