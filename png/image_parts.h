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

}  // namespace kvt

#endif
