// row_decode.h: filtered rows unfiltered and stored into the block, as both the read's
// one-stream path (image_read.cpp) and its parts (parts_read.h) do it, on any thread.
#ifndef KVTPNG32_PNG_ROW_DECODE_H
#define KVTPNG32_PNG_ROW_DECODE_H

#include <cstddef>
#include <cstdint>

#include "row_store.h"
#include "seams.h"
#include "unfilter.h"

namespace kvt {

// Unfiltering and storing; one per thread that does it.
struct RowDecode {
  Unfilter unfilter;
  RowStore store;
  size_t row_bytes;   // of a filtered row, without its filter byte
  uint8_t* previous;  // the unfiltered row above the batch's first
  uint8_t* stored;    // a pass row as the store leaves it, before its pixels are placed
  ReadDecline decline;
};

// Where the decoded rows go: row `index` of a run stored at out(argument, index).
struct RowTarget {
  uint8_t* (*out)(void* argument, uint32_t index);
  void (*placed)(void* argument, uint32_t index);  // after the store; may be null
  void* argument;
};

// `count` filtered rows (each its filter byte first, `row_bytes` + 1 apart) unfiltered in
// place, the first against `above`, and each stored as it is done: two rows of the same
// filter in step where the unfilter has code for it.  False, with decode->decline set, on
// a filter type above 4.
bool DecodeLines(RowDecode* decode, uint8_t* lines, uint32_t count, const uint8_t* above,
                 size_t row_bytes, uint32_t width, const RowTarget& target);

// A batch of a run's rows through DecodeLines against decode->previous, which holds zeros
// first where the batch begins its run (`begins`), and then keeps the batch's last row for
// the next batch's first: the batch's buffer may be filled again meanwhile.
bool DecodeBatch(RowDecode* decode, uint8_t* lines, uint32_t count, bool begins, size_t row_bytes,
                 uint32_t width, const RowTarget& target);

}  // namespace kvt

#endif
