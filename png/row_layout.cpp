/*
 * Works out, from the header's colour type and depths, the sizes and conversion steps for the
 * file's rows.
 */
#include "row_layout.h"

#include "dib.h"

namespace kvt {

RowLayout RowLayoutOf(const PngHeader& header, const Compositing& compositing) {
  RowLayout layout{};
  layout.bit_depth = header.bit_depth;
  layout.color_type = header.color_type;
  const bool colour = (header.color_type & PNG_COLOR_MASK_COLOR) != 0;
  // The palette type has the colour bit too, but its pixel is one index, not three samples.
  const bool truecolour = colour && header.color_type != PNG_COLOR_TYPE_PALETTE;
  const bool alpha = (header.color_type & PNG_COLOR_MASK_ALPHA) != 0;
  layout.channels = (truecolour ? 3 : 1) + (alpha ? 1 : 0);
  layout.pixel_bits = header.bit_depth * layout.channels;
  // 16-bit RGBA: 4 channels, 64 bits, 8 bytes.
  layout.pixel_bytes = layout.pixel_bits < 8 ? 1 : layout.pixel_bits / 8;
  layout.block_bits = AdjustDIBits(header.depth);
  layout.compositing = compositing;
  layout.cut_16 = header.bit_depth == 16;
  layout.grey_to_rgb = !colour && layout.block_bits == 24;
  layout.bgr = truecolour;
  layout.widen_two = header.bit_depth == 2;
  return layout;
}

}  // namespace kvt
