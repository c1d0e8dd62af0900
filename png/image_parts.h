// image_parts.h: the independent parts of the image data, as the write makes them and the
// read finds them.
//
// A PNG file's image data is one zlib stream, which a reader inflates from its start to
// its end.  The write cuts the filtered rows of a large image into parts of whole rows
// that can also be inflated and unfiltered each on its own:
//   - a part is deflated from nothing: no distance reaches before the part's first byte;
//   - its first row is filtered without the row above (None or Sub, row_filter.h);
//   - every part but the last ends, after the sync flush of its last segment, with one
//     more empty stored block, so that the 9 bytes kPartEnd end it and the next part
//     begins on the byte after them;
//   - an image of P parts has ceil(height / P) rows in each part but the last, which has
//     the rest.
// To every other reader this is an ordinary stream: the empty stored blocks inflate to
// nothing.  A reader that knows the layout finds the parts by their ends alone, with no
// table and without knowing how the write chose their number.  The bytes of kPartEnd may
// also stand inside a stored block's data; what such a false end starts never passes
// the read's checks.
#ifndef KVTPNG32_PNG_IMAGE_PARTS_H
#define KVTPNG32_PNG_IMAGE_PARTS_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// The end of a part: a sync flush's empty stored block (its LEN and NLEN, the three bits
// before them in the byte or two before), then one more, byte-aligned.
constexpr uint8_t kPartEnd[9] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};

// The rows of each part but the last of an image `height` rows high cut into `parts`
// parts (1 to height).
inline uint32_t RowsPerPart(uint32_t height, uint32_t parts) {
  return (height - 1) / parts + 1;
}

// --- finding the parts ---------------------------------------------------------------------

// The part ends in a stretch of the image data's stream, handed over piece by piece in
// order, from anywhere in the stream: the pieces need not follow the IDAT chunks.  A scan
// counts the ends whose first byte lies in [count_from, count_to), so that several scans
// can share out one stream: each is handed its stretch and the 8 bytes after it.
struct PartScan {
  uint64_t at;          // the stream offset of the next byte handed over
  uint64_t count_from;  // of an end's first byte
  uint64_t count_to;
  uint8_t carry[8];  // the last bytes before `at`, as many as were handed over
  uint8_t carried;
  uint64_t* starts;  // the caller's: the offset after each end counted, in order
  uint32_t capacity;
  uint32_t found;  // the ends counted; more than `capacity` (capacity + 1): too many
};

// A scan whose first piece begins at stream offset `at`.
PartScan StartPartScan(uint64_t at, uint64_t count_from, uint64_t count_to, uint64_t* starts,
                       uint32_t capacity);

// Scans the next `count` bytes of the stream.
void ScanPartEnds(PartScan* scan, const uint8_t* bytes, size_t count);

// The same with the plain C code only: the reference for the SSE2 code's tests.
void ScanPartEndsPlain(PartScan* scan, const uint8_t* bytes, size_t count);

// Whether `count` bytes hold a sync flush's LEN and NLEN (00 00 FF FF), SSE2 where the
// build has it.  The write's files have one in their first segment; a stream without one
// near its start is taken to be one stream.
bool HoldsSyncFlush(const uint8_t* bytes, size_t count);

// The same with the plain C code only: the reference for the SSE2 code's tests.
bool HoldsSyncFlushPlain(const uint8_t* bytes, size_t count);

// What a look at the start of the image data found.
enum class FlushLook : uint8_t {
  found,     // a sync flush
  none,      // none in the chunks looked at, or in all of them
  too_short  // the bytes hold less of the stream, and more IDAT chunks follow
};

// Looks for a sync flush in the data of the IDAT chunks that begin within the first
// `stream_bytes` of the stream: the chunks that follow each other in the file bytes at
// `bytes` (`count` of them, read from the first IDAT chunk's length field on).
FlushLook LookForSyncFlush(const uint8_t* bytes, size_t count, uint64_t stream_bytes);

// The parts of an image, from the ends found in its stream.
struct PartPlan {
  uint32_t parts;
  uint32_t rows_per_part;  // of each part but the last
};

// The plan of an image `height` rows high whose stream holds `ends` part ends; false
// when the stream holds none, or more or fewer than the parts of equal rows an image of
// this height can have.
bool PlanParts(uint32_t height, uint32_t ends, PartPlan* plan);

// Whether a stream with this zlib header, of `filtered_bytes` once inflated, can be
// inflated part by part: deflate with a right check and no preset dictionary, whose
// window is 32 KiB or holds all the data (as the one-stream read asks).  Any other header
// leaves the stream to the one-stream read, which judges it.
bool PartsTakeHeader(uint8_t cmf, uint8_t flg, uint64_t filtered_bytes);

// --- the IDAT chunks, read at offsets -------------------------------------------------------

// How the parts are read from the file: up to `bytes` bytes at `offset` into `buffer`,
// returning the bytes read (fewer at the end or where the read fails); safe to call from
// several threads at once.
struct FileReader {
  size_t (*read)(void* opaque, uint64_t offset, void* buffer, size_t bytes);
  void* opaque;
};

struct IdatChunk {
  uint64_t data_at;    // file offset of the chunk's data
  uint64_t stream_at;  // stream offset of its first data byte
  uint32_t length;
};

// The IDAT chunks of a file in order: where the stream stands in the file.
struct IdatIndex {
  IdatChunk* chunks;  // the caller's
  uint32_t capacity;
  uint32_t count;
  uint64_t stream_bytes;
  uint64_t end_at;  // the file offset of the chunk after the last IDAT chunk
};

// The IDAT chunks that follow each other from the chunk at file offset `first_at` (its
// length field) up to the first chunk of another type, whose length and type must be
// there.  False when the first is no IDAT chunk, a length passes `most_length`, the
// index cannot hold them all, or the file ends before that chunk.  Reads the chunks'
// lengths and types only.
bool IndexIdatChunks(const FileReader& file, uint64_t first_at, uint32_t most_length,
                     IdatIndex* index);

// Stream bytes [from, to) handed out piece by piece, each piece within one chunk.
struct StreamReader {
  const IdatIndex* index;
  FileReader file;
  uint32_t chunk;  // holding `at`
  uint64_t at;
  uint64_t to;
};

// A reader of stream bytes [from, to), which must lie within the index's stream.
StreamReader ReadStream(const IdatIndex& index, const FileReader& file, uint64_t from, uint64_t to);

// The next piece, at most `room` bytes (room at least 1), into `buffer`; *got is 0 once
// the reader is at `to`.  False when the file gives fewer bytes than its chunks hold.
bool NextStreamPiece(StreamReader* reader, uint8_t* buffer, size_t room, size_t* got);

// Checks the CRCs of chunks [first, end) of the index and scans the stream bytes they
// hold, and the 8 after them, for part ends; `buffer` (`room` bytes, 16 at least) takes
// the file's bytes a piece at a time.  False on a wrong CRC or a short read.
bool CheckAndScanChunks(const IdatIndex& index, const FileReader& file, uint32_t first,
                        uint32_t end, uint8_t* buffer, size_t room, PartScan* scan);

}  // namespace kvt

#endif
