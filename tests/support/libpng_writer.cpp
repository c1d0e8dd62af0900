/*
 * Encodes a DIB block as a PNG file by calling libpng directly. LibpngFileOf turns the block into
 * top-down rows and a palette through the block model, then EncodeWithLibpng passes them to
 * libpng, whose output AppendToBytes collects in a vector.
 */
#include "libpng_writer.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>

#include "blocks.h"
#include "dib_model.h"

namespace kvt::test {
namespace {

void AppendToBytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A real function is needed: given null, libpng would use its own flush, which treats the io
// pointer as a FILE.
void FlushNothing(png_structp) {}

// libpng's steps; no object with a destructor lives here, since an error jumps out.
bool EncodeWithLibpng(png_structp png, png_infop info, const BITMAPINFOHEADER& header,
                      png_bytepp rows, const png_color* palette, int entries,
                      std::vector<uint8_t>* out) {
  // Has to come before the other libpng calls here, since an error in one of them jumps back to
  // this point and returns false.
  if (setjmp(png_jmpbuf(png))) return false;
  const bool indexed = header.biBitCount <= 8;
  png_set_write_fn(png, out, AppendToBytes, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(header.biWidth),
               static_cast<png_uint_32>(header.biHeight), indexed ? header.biBitCount : 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (indexed) png_set_PLTE(png, info, palette, entries);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
  png_set_compression_strategy(png, indexed ? Z_DEFAULT_STRATEGY : Z_FILTERED);
  png_set_compression_level(png, 6);
  png_set_compression_window_bits(png, 15);
  png_set_compression_mem_level(png, 8);
  png_set_compression_buffer_size(png, 8192);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

std::vector<uint8_t> LibpngFileOf(const std::vector<uint8_t>& block) {
  const BITMAPINFOHEADER header = HeaderOf(block);
  std::vector<std::vector<uint8_t>> rows = ExpectedRows(block);
  std::vector<png_bytep> row_pointers;
  // libpng gets pointers into `rows`, so these vectors must stay alive and unresized until the
  // encoding is done.
  for (std::vector<uint8_t>& row : rows) row_pointers.push_back(row.data());
  const std::vector<uint8_t> triplets = ExpectedPalette(block);
  std::vector<png_color> palette(triplets.size() / 3);
  for (size_t i = 0; i < palette.size(); ++i) {
    palette[i] = {triplets[3 * i], triplets[3 * i + 1], triplets[3 * i + 2]};
  }
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && EncodeWithLibpng(png, info, header, row_pointers.data(), palette.data(),
                                           static_cast<int>(palette.size()), &out);
  // Accepts null handles, so this one call also cleans up when either creation failed.
  png_destroy_write_struct(&png, &info);
  // Bytes written before an error are dropped, so an empty result means failure.
  if (!ok) out.clear();
  return out;
}

}  // namespace kvt::test
