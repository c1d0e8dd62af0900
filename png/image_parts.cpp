/*
 * Searches a PNG's zlib stream for the byte patterns that mark part ends and sync flushes, and
 * maps stream offsets to file offsets across IDAT chunks. IndexIdatChunks fills the index first;
 * ReadStream, NextStreamPiece and CheckAndScanChunks then read through it. A PartScan begins in
 * StartPartScan and takes consecutive pieces of the stream, its carry of up to 8 bytes joining an
 * end split between pieces. Within a piece the search looks for a pair FF FF, by SSE2 where asked
 * for and then by memchr over the rest, and compares the other bytes only at such a pair.
 * PlanParts turns the number of ends into a row layout or refuses it.
 */
#include "image_parts.h"

#include <cstring>

#include "big_endian.h"
#include "crc32.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvt {
namespace {

constexpr size_t kEndBytes = sizeof kPartEnd;
// The carry holds the bytes an end can have before a piece.
static_assert(sizeof PartScan::carry == kEndBytes - 1);

// Counts the end whose first byte is at stream offset `first`, if it is the scan's.
void Note(PartScan* scan, uint64_t first) {
  // The range is half-open, so scans whose ranges meet count an end at the border once.
  if (first < scan->count_from || first >= scan->count_to) return;
  if (scan->found < scan->capacity) scan->starts[scan->found] = first + kEndBytes;
  // Stops at capacity + 1, which tells too many ends from exactly `capacity` without the count
  // ever wrapping.
  if (scan->found <= scan->capacity) ++scan->found;
}

bool IsEnd(const uint8_t* bytes) {
  return std::memcmp(bytes, kPartEnd, kEndBytes) == 0;
}

// The ends that begin in the carry and end in the piece.
void ScanJoint(PartScan* scan, const uint8_t* bytes, size_t count) {
  // An end across the border has at least one byte on each side, so at most 8 on either: 16 bytes
  // are enough.
  uint8_t joint[2 * (kEndBytes - 1)];
  const size_t taken = count < kEndBytes - 1 ? count : kEndBytes - 1;
  std::memcpy(joint, scan->carry, scan->carried);
  std::memcpy(joint + scan->carried, bytes, taken);
  // `m` is an end's first byte, in the carry, and its ninth byte must be there too. With 8 carried
  // and 3 taken, m runs from 0 to 2. The carry alone is too short for an end, so none is counted
  // twice.
  for (size_t m = 0; m < scan->carried && m + kEndBytes <= scan->carried + taken; ++m) {
    if (IsEnd(joint + m)) Note(scan, scan->at - scan->carried + m);
  }
}

// The carry after the piece: the last bytes of the stream so far.
void Carry(PartScan* scan, const uint8_t* bytes, size_t count) {
  constexpr size_t kCarry = sizeof scan->carry;
  if (count >= kCarry) {
    std::memcpy(scan->carry, bytes + count - kCarry, kCarry);
    scan->carried = kCarry;
  } else {
    // A short piece pushes out only the oldest bytes. With 8 carried and count 3, keep is 5:
    // carry[3..7] moves to the front and the 3 new bytes follow. With 2 carried and count 3, both
    // stay and carried becomes 5.
    const size_t keep = scan->carried + count > kCarry ? kCarry - count : scan->carried;
    std::memmove(scan->carry, scan->carry + scan->carried - keep, keep);
    std::memcpy(scan->carry + keep, bytes, count);
    scan->carried = static_cast<uint8_t>(keep + count);
  }
  scan->at += count;
}

// The ends within the piece from the one whose last two bytes (FF FF) are at `q` on: an
// end's bytes 7 and 8.  A pair of FF bytes is rare in compressed data, so each one found
// is checked whole.
void ScanFrom(PartScan* scan, const uint8_t* bytes, size_t count, size_t q) {
  // `q` must be at least 7, as the check reads from 7 bytes before it. The memchr stops one byte
  // short of the end so that bytes[q + 1] can be read; an FF in the last byte is left to the
  // carry.
  while (q + 2 <= count) {
    const void* found = std::memchr(bytes + q, 0xFF, count - 1 - q);
    if (!found) return;
    q = static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes);
    if (bytes[q + 1] == 0xFF && IsEnd(bytes + q - (kEndBytes - 2))) {
      Note(scan, scan->at + q - (kEndBytes - 2));
    }
    ++q;
  }
}

#if defined(__SSE2__)

// As ScanFrom, 16 pairs at a time: the bytes equal to FF, and those whose next one is FF.
size_t ScanSse2(PartScan* scan, const uint8_t* bytes, size_t count) {
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  size_t q = kEndBytes - 2;
  // The second load reads up to bytes[q + 16], hence the 17. With count 24, one round tests the
  // pairs at 7 to 22 and returns 23, the first pair position not tested, where ScanFrom goes on.
  for (; q + 17 <= count; q += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q + 1));
    auto pairs = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, ff), _mm_cmpeq_epi8(next, ff))));
    while (pairs) {
      // The lowest set bit comes first, so ends are noted in stream order.
      const size_t first = q + static_cast<size_t>(__builtin_ctz(pairs)) - (kEndBytes - 2);
      if (IsEnd(bytes + first)) Note(scan, scan->at + first);
      pairs &= pairs - 1;
    }
  }
  return q;
}

#endif

void Scan(PartScan* scan, const uint8_t* bytes, size_t count, bool vector) {
  // The joint comes first: its ends begin before the piece's own, which keeps `starts` ascending,
  // and it needs the old carry and `at`, which Carry replaces.
  ScanJoint(scan, bytes, count);
  size_t q = kEndBytes - 2;
#if defined(__SSE2__)
  if (vector) q = ScanSse2(scan, bytes, count);
#else
  (void)vector;
#endif
  ScanFrom(scan, bytes, count, q);
  Carry(scan, bytes, count);
}

constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
constexpr size_t kCrcBytes = 4;

// Reads all `bytes` bytes at `offset`, or fails.
bool ReadAll(const FileReader& file, uint64_t offset, void* buffer, size_t bytes) {
  return file.read(file.opaque, offset, buffer, bytes) == bytes;
}

// The chunk of the index that holds stream offset `at` (the last one for its end).
uint32_t ChunkHolding(const IdatIndex& index, uint64_t at) {
  uint32_t low = 0, high = index.count;  // the chunk is in [low, high)
  while (high - low > 1) {
    const uint32_t middle = low + (high - low) / 2;
    // Keeps chunks[low].stream_at <= at, given at least one chunk. Equal offsets move `low` up, so
    // of chunks at 0, 10 and 10, offset 10 gives the third, past the empty second.
    if (index.chunks[middle].stream_at <= at) {
      low = middle;
    } else {
      high = middle;
    }
  }
  // Empty chunks share their offset with the next: take the one with data there.
  while (low + 1 < index.count && index.chunks[low].stream_at + index.chunks[low].length <= at &&
         index.chunks[low + 1].stream_at <= at) {
    ++low;
  }
  return low;
}

// Checks one chunk's CRC and scans its data.
bool CheckAndScanChunk(const IdatChunk& chunk, const FileReader& file, uint8_t* buffer, size_t room,
                       PartScan* scan) {
  // A PNG chunk's CRC covers its type as well as its data; the index holds only chunks whose type
  // was IDAT, so the type is not read again.
  uint32_t crc = Crc32(0, kIdat, sizeof kIdat);
  uint8_t stored[kCrcBytes];
  const uint64_t data_end = chunk.data_at + chunk.length;
  // The 4 CRC bytes are read along with the data and may be split between pieces. With length 14
  // and room 16, the first piece has 14 data bytes and stored[0..1], the second only stored[2..3].
  // The ends are counted before the CRC is compared, so a false return leaves them in the scan.
  for (uint64_t at = chunk.data_at; at < data_end + kCrcBytes;) {
    const uint64_t left = data_end + kCrcBytes - at;
    const size_t piece = static_cast<size_t>(left < room ? left : room);
    if (!ReadAll(file, at, buffer, piece)) return false;
    const size_t data =
        at < data_end ? static_cast<size_t>(data_end - at < piece ? data_end - at : piece) : 0;
    crc = Crc32(crc, buffer, data);
    ScanPartEnds(scan, buffer, data);
    for (size_t i = data; i < piece; ++i) stored[at + i - data_end] = buffer[i];
    at += piece;
  }
  return crc == BigEndian32(stored);
}

constexpr uint8_t kFlush[4] = {0x00, 0x00, 0xFF, 0xFF};

bool IsFlushAt(const uint8_t* bytes, size_t q) {
  // The caller has seen FF FF at `q`; the bound keeps the look back inside the buffer.
  return q >= 2 && bytes[q - 1] == 0 && bytes[q - 2] == 0;
}

// From the pair of FF bytes at `q` on (a flush's bytes 2 and 3).
bool HoldsFlushFrom(const uint8_t* bytes, size_t count, size_t q) {
  while (q + 2 <= count) {
    const void* found = std::memchr(bytes + q, 0xFF, count - 1 - q);
    if (!found) return false;
    q = static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes);
    if (bytes[q + 1] == 0xFF && IsFlushAt(bytes, q)) return true;
    ++q;
  }
  return false;
}

bool HoldsFlush(const uint8_t* bytes, size_t count, bool vector) {
  size_t q = 2;
#if defined(__SSE2__)
  if (vector) {
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; q + 17 <= count; q += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q + 1));
      auto pairs = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, ff), _mm_cmpeq_epi8(next, ff))));
      for (; pairs; pairs &= pairs - 1) {
        if (IsFlushAt(bytes, q + static_cast<size_t>(__builtin_ctz(pairs)))) return true;
      }
    }
  }
#else
  (void)vector;
#endif
  return HoldsFlushFrom(bytes, count, q);
}

}  // namespace

bool HoldsSyncFlush(const uint8_t* bytes, size_t count) {
  return HoldsFlush(bytes, count, true);
}

bool HoldsSyncFlushPlain(const uint8_t* bytes, size_t count) {
  return HoldsFlush(bytes, count, false);
}

FlushLook LookForSyncFlush(const uint8_t* bytes, size_t count, uint64_t stream_bytes) {
  constexpr size_t kCarry = sizeof kFlush - 1;
  // Up to 3 carried bytes and 3 from the next chunk: a flush across the border has at least one
  // byte on each side.
  uint8_t joint[2 * kCarry];
  size_t carried = 0;  // the last data bytes of the chunks before, for a flush across them
  uint64_t stream = 0;
  for (size_t at = 0; stream < stream_bytes;) {
    // `at` may have stepped past `count` over a chunk's CRC, so it is compared first, before the
    // subtraction could wrap.
    if (at > count || count - at < 8) return FlushLook::too_short;
    if (std::memcmp(bytes + at + 4, kIdat, sizeof kIdat) != 0) return FlushLook::none;
    const uint32_t length = BigEndian32(bytes + at);
    const size_t data = at + 8;
    const size_t whole = count - data < length ? count - data : length;
    const size_t head = whole < kCarry ? whole : kCarry;
    std::memcpy(joint + carried, bytes + data, head);
    if (HoldsSyncFlush(joint, carried + head) || HoldsSyncFlush(bytes + data, whole)) {
      return FlushLook::found;
    }
    const size_t keep = carried + whole < kCarry ? carried + whole : kCarry;
    if (whole >= kCarry) {
      std::memcpy(joint, bytes + data + whole - kCarry, kCarry);
    } else {
      // Here the whole chunk is shorter than 3 bytes and already stands in `joint` after the
      // carry. With 3 carried and 1 new, the last 3 of those 4 move to the front, so a flush can
      // span several tiny chunks.
      std::memmove(joint, joint + carried + whole - keep, keep);
    }
    carried = keep;
    stream += whole;
    if (whole < length) return stream < stream_bytes ? FlushLook::too_short : FlushLook::none;
    at = data + length + kCrcBytes;
  }
  return FlushLook::none;
}

PartScan StartPartScan(uint64_t at, uint64_t count_from, uint64_t count_to, uint64_t* starts,
                       uint32_t capacity) {
  // Starts with an empty carry, so an end that begins before `at` is not found.
  PartScan scan{};
  scan.at = at;
  scan.count_from = count_from;
  scan.count_to = count_to;
  scan.starts = starts;
  scan.capacity = capacity;
  return scan;
}

void ScanPartEnds(PartScan* scan, const uint8_t* bytes, size_t count) {
  Scan(scan, bytes, count, true);
}

void ScanPartEndsPlain(PartScan* scan, const uint8_t* bytes, size_t count) {
  Scan(scan, bytes, count, false);
}

bool PlanParts(uint32_t height, uint32_t ends, PartPlan* plan) {
  // Each part needs a row, so a height of 10 allows at most 9 ends.
  if (ends == 0 || ends >= height) return false;
  plan->parts = ends + 1;
  plan->rows_per_part = RowsPerPart(height, plan->parts);
  // Rounding up can leave fewer parts than asked for. Height 10 with 3 ends gives 4 parts of 3
  // rows, the last of 1; with 5 ends, 6 parts would have 2 rows each, but 5 parts already use up
  // the rows, so the plan is refused.
  return (height - 1) / plan->rows_per_part + 1 == plan->parts;
}

bool PartsTakeHeader(uint8_t cmf, uint8_t flg, uint64_t filtered_bytes) {
  constexpr unsigned kDeflate = 8;
  constexpr unsigned kLargestWindowInfo = 7;  // 32 KiB
  constexpr uint8_t kPresetDictionary = 0x20;
  const unsigned info = cmf >> 4;
  if ((cmf & 0x0F) != kDeflate || info > kLargestWindowInfo) return false;
  if ((cmf << 8 | flg) % 31 != 0 || (flg & kPresetDictionary)) return false;
  // The window is 2^(info + 8) bytes: info 4 gives 4096, enough only for data of up to that size.
  return info == kLargestWindowInfo || (uint64_t{1} << (info + 8)) >= filtered_bytes;
}

bool IndexIdatChunks(const FileReader& file, uint64_t first_at, uint32_t most_length,
                     IdatIndex* index) {
  index->count = 0;
  index->stream_bytes = 0;
  for (uint64_t at = first_at;;) {
    uint8_t header[8];
    if (!ReadAll(file, at, header, sizeof header)) return false;
    if (std::memcmp(header + 4, kIdat, sizeof kIdat) != 0) {
      index->end_at = at;
      return index->count > 0;
    }
    const uint32_t length = BigEndian32(header);
    if (length > most_length || index->count == index->capacity) return false;
    // stream_at takes the total before this chunk's length is added. A chunk at file offset 33
    // with length 100 has its data at 41, and the next chunk is at 145.
    index->chunks[index->count++] = {at + sizeof header, index->stream_bytes, length};
    index->stream_bytes += length;
    at += sizeof header + length + kCrcBytes;
  }
}

StreamReader ReadStream(const IdatIndex& index, const FileReader& file, uint64_t from,
                        uint64_t to) {
  StreamReader reader{};
  // Only the pointer is kept: the index must outlive the reader.
  reader.index = &index;
  reader.file = file;
  reader.chunk = ChunkHolding(index, from);
  reader.at = from;
  reader.to = to;
  return reader;
}

bool NextStreamPiece(StreamReader* reader, uint8_t* buffer, size_t room, size_t* got) {
  *got = 0;
  const IdatIndex& index = *reader->index;
  while (reader->at < reader->to) {
    const IdatChunk& chunk = index.chunks[reader->chunk];
    const uint64_t in_chunk = reader->at - chunk.stream_at;
    // Steps over used-up and empty chunks alike; running out of chunks before `to` is a failure.
    if (in_chunk >= chunk.length) {
      if (reader->chunk + 1 >= index.count) return false;
      ++reader->chunk;
      continue;
    }
    uint64_t take = chunk.length - in_chunk;
    if (take > reader->to - reader->at) take = reader->to - reader->at;
    if (take > room) take = room;
    if (!ReadAll(reader->file, chunk.data_at + in_chunk, buffer, static_cast<size_t>(take))) {
      return false;
    }
    // Moves on only after a full read, so a failed one leaves `at` where it was and *got at 0.
    reader->at += take;
    *got = static_cast<size_t>(take);
    return true;
  }
  return true;
}

bool CheckAndScanChunks(const IdatIndex& index, const FileReader& file, uint32_t first,
                        uint32_t end, uint8_t* buffer, size_t room, PartScan* scan) {
  for (uint32_t c = first; c < end; ++c) {
    if (!CheckAndScanChunk(index.chunks[c], file, buffer, room, scan)) return false;
  }
  // An end that begins in these chunks may finish in the next ones.
  const uint64_t from = end < index.count ? index.chunks[end].stream_at : index.stream_bytes;
  // Cut off at the stream's end; after the last chunk the range is empty. Eight bytes cannot hold
  // a whole end, so these only complete one begun earlier. Their chunks' CRCs are not checked
  // here.
  const uint64_t to =
      index.stream_bytes - from < kEndBytes - 1 ? index.stream_bytes : from + kEndBytes - 1;
  StreamReader after = ReadStream(index, file, from, to);
  // `got` starts at 1 only to enter the loop; the final round scans 0 bytes, which changes
  // nothing.
  for (size_t got = 1; got > 0;) {
    if (!NextStreamPiece(&after, buffer, room, &got)) return false;
    ScanPartEnds(scan, buffer, got);
  }
  return true;
}

}  // namespace kvt
