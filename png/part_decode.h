// part_decode.h: one independent part of the image data (image_parts.h) inflated alone,
// from its first byte to its end, and checked as the one-stream inflate would leave it.
//
// A part is raw deflate data inflated with no history, so a distance that reaches before
// its first byte is declined, as every fault of the data is (inflate.h).  It must give
// exactly its rows' filtered bytes and end where the part after it begins, just after an
// empty stored block that is not the stream's last; the last part must end the deflate
// stream exactly where the Adler-32 begins.  Its filtered rows go to the caller as they
// come, whole rows at a time, with their Adler-32 computed before the caller sees them.
//
// Nothing here calls libpng, makes a jump or allocates: the memory is the caller's, and
// the inflater's comes from the caller's functions.  Any thread may decode a part.
#ifndef KVTPNG32_PNG_PART_DECODE_H
#define KVTPNG32_PNG_PART_DECODE_H

#include <cstddef>
#include <cstdint>

#include "image_parts.h"
#include "inflate.h"

namespace kvt {

// Where a part's filtered rows go.
struct PartSink {
  // Takes `count` whole filtered rows (`row` bytes each, the filter type first), the
  // part's rows `first` to first + count - 1, counted from the part's first; it may change
  // them.  False stops the part.
  bool (*take)(void* opaque, uint8_t* rows, uint32_t first, uint32_t count);
  void* opaque;
};

struct PartJob {
  const IdatIndex* index;
  FileReader file;
  uint64_t from;   // the part's first stream byte
  uint64_t to;     // the byte after its last: the next part's first, or the Adler-32's
  bool last;       // the part ends the deflate stream
  uint32_t rows;   // filtered rows the part holds
  size_t row;      // bytes of a filtered row, its filter type among them
  uint8_t* input;  // the caller's: the stream's bytes, a piece at a time
  size_t input_bytes;
  uint8_t* output;  // the caller's: room for `output_rows` filtered rows (1 at least)
  uint32_t output_rows;
  InflateOptions inflate;  // its memory functions; the rest is set here
};

// Why a part was not taken.
enum class PartFault : uint8_t {
  none,
  no_memory,    // the inflater's memory
  read,         // the file gave fewer bytes than its chunks hold
  inflate,      // the inflate declined the data (`decline` says why)
  too_long,     // the data holds more than the part's rows
  too_short,    // the data ends before the part's rows do
  wrong_end,    // the rows end, but not with the part's data, or not as its end must
  rows_refused  // the caller's `take` stopped it
};

struct PartOutcome {
  PartFault fault;
  InflateDecline decline;  // for PartFault::inflate
  uint32_t adler;          // of the part's filtered bytes, from 1, when taken
};

// Inflates the part, handing its rows to `rows`.
PartOutcome DecodePart(const PartJob& job, const PartSink& rows);

// The name of a fault, for tests and logs.
const char* PartFaultName(PartFault fault);

}  // namespace kvt

#endif
