// row_layout.h: how a row of the file becomes a row of the block, described once.  The
// read asks libpng for its transformations from this description (read.cpp), and the own
// path chooses its row store from it (row_store.h), so that the two cannot disagree.
//
// The steps, in libpng's order: alpha, or the tRNS colour of a greyscale or truecolour
// file, composited over the background in the file's own sample values; 16-bit samples
// cut to their high byte; deep greys (16 bits, or with alpha) given three times; colour
// as blue, green, red.  2-bit pixels, for which libpng has no transformation, are then
// widened to 4 bits by the module.  Indexed rows keep their indices whatever the palette
// says.
#ifndef KVTPNG32_PNG_ROW_LAYOUT_H
#define KVTPNG32_PNG_ROW_LAYOUT_H

#include <png.h>

#include <cstdint>

#include "header_read.h"

namespace kvt {

// What is composited: an alpha channel, or the tRNS colour of a greyscale or truecolour
// file, over the background.
struct Compositing {
  bool on;              // libpng composites
  bool has_key;         // the file has a tRNS colour: `key`, as png_get_tRNS gives it
  bool has_background;  // the file has a bKGD colour: `background`, as png_get_bKGD gives it
  png_color_16 key;
  png_color_16 background;  // black without a bKGD
};

struct RowLayout {
  uint8_t bit_depth;     // of a sample in the file
  uint8_t color_type;    // the file's
  unsigned channels;     // samples of a pixel in the file
  unsigned pixel_bits;   // of a pixel in the file
  unsigned pixel_bytes;  // the filters' distance: bytes of a pixel, at least one
  uint16_t block_bits;   // of a pixel in the block: 1, 4, 8 or 24
  Compositing compositing;
  bool cut_16;       // png_set_strip_16
  bool grey_to_rgb;  // png_set_gray_to_rgb
  bool bgr;          // png_set_bgr
  bool widen_two;    // 2-bit pixels to 4, after libpng
};

// The layout of `header`'s rows, `compositing` being what the file gives to composite.
RowLayout RowLayoutOf(const PngHeader& header, const Compositing& compositing);

// Bytes of a row of `width` pixels of `pixel_bits` bits.
inline uint64_t PackedBytes(uint64_t width, unsigned pixel_bits) {
  return (width * pixel_bits + 7) / 8;
}

}  // namespace kvt

#endif
