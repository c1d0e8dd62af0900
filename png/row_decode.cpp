/*
 * Unfilters each line in place, then passes it to the row store, its unfiltered bytes serving as
 * the row above for the next line. DecodeBatch carries that row from batch to batch in
 * decode->previous, so a run's batches must come in order. A refused filter type ends the work,
 * with earlier rows already stored.
 */
#include "row_decode.h"

#include <cstring>

namespace kvt {
namespace {

void StoreLine(RowDecode* decode, const uint8_t* row, const RowTarget& target, uint32_t index,
               uint32_t width) {
  decode->store.row(decode->store, row, target.out(target.argument, index), width);
  if (target.placed) target.placed(target.argument, index);
}

}  // namespace

bool DecodeLines(RowDecode* decode, uint8_t* lines, uint32_t count, const uint8_t* above,
                 size_t row_bytes, uint32_t width, const RowTarget& target) {
  const size_t filtered = row_bytes + 1;
  for (uint32_t i = 0; i < count;) {
    uint8_t* line = lines + i * filtered;
    // The range check keeps a bad filter byte from indexing the table; with no pair, it goes to
    // UnfilterRow.
    const UndoPair pair = line[0] < kFilterTypes ? decode->unfilter.pair[line[0]] : nullptr;
    if (i + 1 < count && pair && line[filtered] == line[0]) {
      pair(line + 1, line + filtered + 1, above, row_bytes);
      StoreLine(decode, line + 1, target, i, width);
      StoreLine(decode, line + filtered + 1, target, i + 1, width);
      above = line + filtered + 1;
      i += 2;
      continue;
    }
    if (!UnfilterRow(decode->unfilter, line[0], line + 1, above, row_bytes)) {
      decode->decline = ReadDecline::filter_type;
      return false;
    }
    StoreLine(decode, line + 1, target, i, width);
    above = line + 1;
    ++i;
  }
  return true;
}

bool DecodeBatch(RowDecode* decode, uint8_t* lines, uint32_t count, bool begins, size_t row_bytes,
                 uint32_t width, const RowTarget& target) {
  if (begins) std::memset(decode->previous, 0, row_bytes);
  if (!DecodeLines(decode, lines, count, decode->previous, row_bytes, width, target)) {
    return false;
  }
  // Needs count of at least 1: for 3 rows of 4 bytes, the last starts at 2 * 5 + 1 = 11.
  std::memcpy(decode->previous, lines + (count - 1) * (row_bytes + 1) + 1, row_bytes);
  return true;
}

}  // namespace kvt
