// dib.h: DIB blocks in global memory, their rows, and palettes.
//
// A DIB block is one global memory block: a 40-byte BITMAPINFOHEADER, biClrUsed RGBQUAD
// entries (2, 16 or 256 at 1, 4 or 8 bits, none at 24) and, in a full block, biHeight
// rows of stride bytes stored bottom-up.  A header-only block stops after the colour
// table.  Blocks pass between routines unlocked.
//
// A triplet palette is a 768-byte buffer of up to 256 (red, green, blue) entries; it does
// not record how many entries are valid.
//
// Nothing here calls libpng, and nothing records an outcome code.
#ifndef KVTPNG32_DIB_DIB_H
#define KVTPNG32_DIB_DIB_H

#include <cstddef>
#include <cstdint>

#include "kvtpng32_platform.h"

namespace kvt {

constexpr size_t kTripletPaletteBytes = 768;
constexpr uint32_t kDibHeaderBytes = 40;
// Blocks are sized by a 32-bit quantity; a block that would need more is never made.
constexpr uint64_t kLargestDibBlock = UINT32_MAX;
// A block describes at most 65,535 pixels in either direction.
constexpr uint32_t kLargestDibDimension = 0xFFFF;
// The flags of every block the module makes: movable, zero-filled, discardable.
constexpr UINT kDibBlockFlags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DISCARDABLE;

// The DIB bit count that holds a pixel depth: 1 for 1; 4 for 2 to 4; 8 for 5 to 8; 24 for
// 0 and for everything above 8.
uint16_t AdjustDIBits(uint16_t depth);

// Colour-table entries of a block of `bit_count` bits: 2^bit_count up to 8 bits, else 0.
uint32_t DibColorCount(uint32_t bit_count);

// Bytes of one stored row, (bit_count * width + 31) / 32 * 4, without wrap-around.
uint64_t DibStride(uint32_t bit_count, uint64_t width);

// Bytes of the full block that CreateDib makes for an image of this size and pixel
// depth, computed without wrap-around; may exceed kLargestDibBlock.
uint64_t DibBlockSize(uint64_t width, uint64_t height, uint16_t depth);

// A new full block for an image of width x height pixels of the given pixel depth: header
// as AdjustDIBits(depth) gives it, colour table from the first biClrUsed entries of
// `palette` (all black when null; not read at 24 bits), pixel area zero.  Null when the
// block would exceed kLargestDibBlock bytes or cannot be allocated or locked.
HGLOBAL CreateDib(uint16_t width, uint16_t height, const uint8_t* palette, uint16_t depth);

// The same as CreateDib, but the block stops after the colour table and biSizeImage is 0.
HGLOBAL CreateDibHeader(uint16_t width, uint16_t height, const uint8_t* palette, uint16_t depth);

// The row addressing rule: the offset of image row `row` (0 = the top row) from the start
// of a block, taken from the block's own biSize, biClrUsed, biBitCount, biWidth and
// biHeight.  The header must describe a bottom-up block (biHeight above 0) and `row` be
// below biHeight.
uint64_t DibRowOffset(const BITMAPINFOHEADER& header, uint32_t row);

// A row-pointer array for a locked block, one entry per image row, entry 0 the top image
// row (the last stored row), filled by DibRowOffset.  Null when biHeight is 0 or less or
// the array cannot be allocated.  The caller has checked that the block holds its rows.
uint8_t** CreateRowPointers(void* locked_block);
void FreeRowPointers(uint8_t** rows);

// The black and white pair, 00 00 00 FF FF FF; copied into `palette` when it is not null.
const uint8_t* GetMonoPalette(uint8_t* palette);

// Fills all 256 entries of `palette` with the grey ramp (i, i, i); returns `palette`.
// No file operation calls it: it is kept, with its tests, to complete the palette set
// beside the black and white pair and the cube, as the 8-bit ramp of the greyscale rule.
uint8_t* GetGreyPalette(uint8_t* palette);

// The 256-entry colour cube: entry r*32 + g*4 + b is (red level r, green level g, blue
// level b), red and green on 0x20..0xE0 in steps of 0x20 then 0xFF, blue on 0x40, 0x80,
// 0xC0, 0xFF.  Copied into `palette` when it is not null.  The returned table is
// read-only module storage.
const uint8_t* GetOrthoPalette(uint8_t* palette);

// Colour table of a locked block to a triplet palette: 2^biBitCount entries read at byte
// 40 whatever biSize and biClrUsed say; none above 8 bits.  Returns the count.
unsigned GetDibPalette(const BITMAPINFO* dib, uint8_t* palette);

// Triplet palette to the colour table of a locked block, the same entries as
// GetDibPalette; rgbReserved bytes keep their values.  Returns the count.  No file
// operation calls it (the read builds its table with the block): it is kept, with its
// tests, as the inverse of GetDibPalette, so that the palette set goes both ways.
unsigned PutDibPalette(BITMAPINFO* dib, const uint8_t* palette);

// The palette of a PNG image, from the file's pixel depth and its palette (`triplets`,
// `count` entries, or null): the colour cube when the depth needs a 24-bit block; else
// the file's palette, cut at 256 entries; else the black and white pair at depth 1; else
// a grey ramp of 2^depth levels from black to white.  Entries that the rule leaves unset
// are black.
void GetPngImagePalette(uint16_t depth, const uint8_t* triplets, unsigned count, uint8_t* palette);

}  // namespace kvt

#endif
