// The header chunks of a PNG file, as the information query and the read both take them.
#include "png_read_shared.h"

#include "input_file.h"

namespace kvt {
namespace {

constexpr uint16_t kDeepestDibDepth = 24;

bool BlockCanHold(const PngHeader& header) {
  // The sides are tested first, so DibBlockSize only sees values that fit 16 bits.
  if (header.width > kLargestDibDimension || header.height > kLargestDibDimension) return false;
  return DibBlockSize(header.width, header.height, header.depth) <= kLargestDibBlock;
}

}  // namespace

FILE* OpenPngFile(const char* path) {
  FILE* stream = nullptr;
  if (path) OpenInputFile(path, &stream);
  return stream;
}

Outcome ReadPngHeader(PngContext* context, PngHeader* header) {
  png_structp png = context->png;
  png_infop info = context->info;
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->color_type = png_get_color_type(png, info);
  // The product is capped before it is narrowed: 16-bit RGBA gives 16 * 4 = 64 and is stored as
  // 24, while 8-bit grey with alpha gives 8 * 2 = 16 and stays 16.
  const unsigned depth = unsigned{header->bit_depth} * png_get_channels(png, info);
  header->depth = static_cast<uint16_t>(depth > kDeepestDibDepth ? kDeepestDibDepth : depth);

  png_colorp entries = nullptr;
  int count = 0;
  // A file without a palette, or with an empty one, is passed on as null and 0, so the pointer and
  // count always agree.
  if (!png_get_PLTE(png, info, &entries, &count) || count <= 0) {
    entries = nullptr;
    count = 0;
  }
  // png_color is three bytes, red, green, blue: the layout of a triplet palette.
  static_assert(sizeof(png_color) == 3);
  GetPngImagePalette(header->depth, reinterpret_cast<const uint8_t*>(entries),
                     static_cast<unsigned>(count), header->palette);

  // The full block's size decides even when only a header block is wanted, so the query and the
  // read refuse the same images.
  return BlockCanHold(*header) ? NoError : MemoryError;
}

HGLOBAL CreatePngDib(const PngHeader& header) {
  // The casts rely on ReadPngHeader having returned NoError: 65,535 passes unchanged, but 65,536
  // would wrap to 0.
  return CreateDib(static_cast<uint16_t>(header.width), static_cast<uint16_t>(header.height),
                   header.palette, header.depth);
}

HGLOBAL CreatePngDibHeader(const PngHeader& header) {
  return CreateDibHeader(static_cast<uint16_t>(header.width), static_cast<uint16_t>(header.height),
                         header.palette, header.depth);
}

}  // namespace kvt
