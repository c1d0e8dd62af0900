// blocks.h: DIB blocks in global memory for the tests: made from bytes, copied out,
// inspected, and compared with what they should hold.
//
// Only the global memory interface and the exports are called, so this serves a test
// linked against the shared library as well as one linked against the module's objects.
#ifndef KVTPNG32_TESTS_SUPPORT_BLOCKS_H
#define KVTPNG32_TESTS_SUPPORT_BLOCKS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block_builder.h"
#include "kvtpng32.h"

namespace kvt::test {

// A new movable block holding `bytes` (of 0 bytes when `bytes` is empty).
HGLOBAL BlockFrom(const std::vector<uint8_t>& bytes);

// Every byte of a block (empty for a null or unlockable handle); the lock count is kept.
std::vector<uint8_t> BlockContents(HGLOBAL block);

// The lock count of a block.
unsigned LockCount(HGLOBAL block);

// The header at the start of `bytes` (zeros past their end).
BITMAPINFOHEADER HeaderOf(const std::vector<uint8_t>& bytes);
BITMAPINFOHEADER HeaderOf(HGLOBAL block);

// Rewrites header fields of an unlocked block.
template <typename Edit>
void EditHeader(HGLOBAL block, Edit edit) {
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER header;
  std::memcpy(&header, bytes, sizeof header);
  edit(header);
  std::memcpy(bytes, &header, sizeof header);
  GlobalUnlock(block);
}

// A block of MakeBlockBytes({bits, width, height, seed}), with the smooth pattern on request.
HGLOBAL MakeFilledBlock(uint16_t bits, uint16_t width, uint16_t height, uint32_t seed,
                        bool smooth = false);

// What an export returned: taken right after the call, the block copied and freed.
struct Returned {
  bool present = false;   // the export returned a handle
  bool unlocked = false;  // the handle came back with no lock on it
  WORD outcome = 0;       // PNGGetLastError right after the call
  std::vector<uint8_t> bytes;
};
Returned Take(HGLOBAL block);
Returned ReadBlock(const std::string& path);
Returned QueryBlock(const std::string& path);

// The header-only block that describes a full one: its header with biSizeImage 0 and its
// colour table.
std::vector<uint8_t> HeaderBlockOf(const std::vector<uint8_t>& full_block);

// Where `actual` first differs from `expected`, in the words of the layout: the header
// field, the block's size, the colour-table entry, or the image row, column and byte, each
// with both values; empty when the blocks are the same.  The layout is read from
// `expected`'s header.
std::string BlockDifference(const std::vector<uint8_t>& actual,
                            const std::vector<uint8_t>& expected);

}  // namespace kvt::test

#endif
