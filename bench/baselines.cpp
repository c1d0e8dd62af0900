/*
 * Gives the reference decoders and encoder that the module is timed and checked against.
 * ShapePixelArea lays a bottom-up DIB over a caller's buffer, and the libpng, libspng and zlib
 * readers then fill it through its row pointers. The zlib path has two steps: FloorInflate yields
 * filtered bytes, and FloorToPixelArea turns them into pixels outside the timed loop. SamePixels
 * and CompareImageData are the judges, one for pixels and one for compressed image data. Failures
 * come back as false, 0 or a non-empty string, and libpng's longjmp never leaves the helper that
 * called setjmp.
 */
#include "baselines.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#ifdef KVTPNG32_BENCH_HAVE_SPNG
#include <spng.h>
#endif

#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "dib_layout.h"
#include "png_chunks.h"

namespace kvt::bench {
namespace {

// libpng's own 8-bit compositing, over a black background here: the module asks libpng
// for the same, so the checks below can demand equal bytes.
uint8_t CompositeOverBlack(unsigned sample, unsigned alpha) {
  // Rounded division by 255 without dividing. For sample 200 at alpha 128: 25600 + 128 = 25728,
  // plus 25728 >> 8 = 100 gives 25828, and >> 8 leaves 100 (exactly 100.39). Alpha 255 returns the
  // sample unchanged.
  const unsigned mixed = sample * alpha + 128;
  return static_cast<uint8_t>((mixed + (mixed >> 8)) >> 8);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// The read side of libpng: whatever raises an error ends at the setjmp of the caller.
png_structp CreateReadStruct() {
  // The null error handler selects libpng's default, which longjmps to the buffer set through
  // png_jmpbuf. The result is null when creation fails, so callers test it before making an info
  // struct.
  return png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnoreWarning);
}

// The transformations that give the block's pixels, requested only where they change
// something: a libpng-based reader can do no less.
void RequestBlockLayout(png_structp png, png_infop info) {
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  // Palette images with tRNS are left out: compositing would turn their indices into colours,
  // while the block keeps the indices.
  const bool transparent =
      (color_type & PNG_COLOR_MASK_ALPHA) != 0 ||
      (color_type != PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS) != 0);
  if (transparent) {
    png_color_16 black{};
    png_color_16p background = &black;
    // Redirects `background` only if the file has a bKGD chunk; otherwise it still points at the
    // zeroed `black`.
    png_get_bKGD(png, info, &background);
    // No gamma anywhere: the background is composited in the file's own sample values.
    png_set_gamma(png, PNG_GAMMA_LINEAR, PNG_GAMMA_LINEAR);
    png_set_background(png, background, PNG_BACKGROUND_GAMMA_FILE, 0, 1.0);
  }
  if (bit_depth == 16) png_set_strip_16(png);
  // Grey is widened only when it no longer fits one byte per pixel as stored: 8-bit grey with
  // alpha is 2 * 8 = 16 bits and becomes 24-bit, while plain 8-bit grey stays a single byte.
  // Palette images carry the colour bit and so never match.
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && png_get_channels(png, info) * bit_depth > 8) {
    png_set_gray_to_rgb(png);
  }
  // Grey widened above needs no swap, since its three samples are equal.
  if (color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
    png_set_bgr(png);
  }
  // This and every request above must come before png_read_update_info, which fixes the
  // transformations and the row size they lead to.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

bool ReadInto(FILE* file, png_structp png, png_infop info, PixelArea& area) {
  // A libpng error lands here a second time with a nonzero value. The longjmp runs no destructors,
  // so this function holds no objects that need one; the caller owns the file and both structs and
  // releases them on either path.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  // libpng will write as many rows as the file declares, so a size other than the area's must be
  // refused before `rows` is handed over.
  if (png_get_image_width(png, info) != area.width ||
      png_get_image_height(png, info) != area.height) {
    return false;
  }
  RequestBlockLayout(png, info);
  png_read_image(png, area.rows.data());
  // Reads on to IEND, so damage after the last row that libpng treats as an error also fails the
  // read.
  png_read_end(png, nullptr);
  return true;
}

// Stops once png_read_info has reached the image data, so nothing is inflated and no
// transformation is requested: the depth reported is the stored one, for example 8 * 3 = 24 for
// 8-bit RGB.
bool QueryFrom(FILE* file, png_structp png, png_infop info, QueriedHeader& header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.pixel_depth =
      static_cast<unsigned>(png_get_bit_depth(png, info)) * png_get_channels(png, info);
  return true;
}

// The module's file layout: zlib level 6, window 15, memory level 8, IDAT chunks of
// 8,192 bytes; indexed rows unfiltered with the default strategy, truecolour rows with
// adaptive filtering and the filtered strategy.
bool WriteFrom(FILE* file, png_structp png, png_infop info, const PixelArea& area,
               const uint8_t* palette) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // Any area of 8 bits or fewer becomes a palette file, grey included; its greys then come from
  // `palette`.
  const bool indexed = area.bit_count <= 8;
  png_set_IHDR(png, info, area.width, area.height, indexed ? static_cast<int>(area.bit_count) : 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) {
    // png_color is three bytes in red, green, blue order, so the packed triplets can be passed as
    // they are. At 8 bits 256 entries are read, 768 bytes; at 1 bit, two entries.
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(palette), 1 << area.bit_count);
  }
  png_set_compression_level(png, 6);
  png_set_compression_window_bits(png, 15);
  png_set_compression_mem_level(png, 8);
  png_set_compression_strategy(png, indexed ? Z_DEFAULT_STRATEGY : Z_FILTERED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
  png_set_compression_buffer_size(png, 8192);
  // The area holds blue first, so libpng swaps each pixel on its way to the file.
  if (!indexed) png_set_bgr(png);
  png_write_info(png, info);
  // The cast only satisfies the signature: libpng filters and swaps in its own row buffer, not in
  // the area.
  png_write_image(png, const_cast<png_bytepp>(area.rows.data()));
  png_write_end(png, nullptr);
  return true;
}

// PNG's reconstruction of one filtered row in place; `previous` is null for the first
// row of a pass.
void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t bytes, size_t bpp) {
  // Must run left to right: `a` is read from bytes of this row that are already reconstructed.
  // `bpp` is the distance in bytes to the pixel on the left, at least 1 even for packed pixels.
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned a = i >= bpp ? row[i - bpp] : 0;
    const unsigned b = previous ? previous[i] : 0;
    const unsigned c = previous && i >= bpp ? previous[i - bpp] : 0;
    unsigned predictor = 0;
    switch (filter) {
      case 1:
        predictor = a;
        break;
      case 2:
        predictor = b;
        break;
      case 3:
        predictor = (a + b) / 2;
        break;
      case 4: {
        // Paeth: take the neighbour nearest to a + b - c, ties going to a, then b. With a = 10, b
        // = 20, c = 12, p is 18, the distances are 8, 2 and 6, and b is chosen.
        const int p = static_cast<int>(a + b) - static_cast<int>(c);
        const int pa = p > static_cast<int>(a) ? p - static_cast<int>(a) : static_cast<int>(a) - p;
        const int pb = p > static_cast<int>(b) ? p - static_cast<int>(b) : static_cast<int>(b) - p;
        const int pc = p > static_cast<int>(c) ? p - static_cast<int>(c) : static_cast<int>(c) - p;
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
      default:
        break;
    }
    // The sum wraps modulo 256 as PNG requires: 250 + 10 is stored as 4.
    row[i] = static_cast<uint8_t>(row[i] + predictor);
  }
}

// One stored pixel of the file turned into the block's bytes.
void StorePixel(Kind kind, const uint8_t* pixel, uint8_t* out) {
  switch (LayoutOf(kind).color_type) {
    case PNG_COLOR_TYPE_RGB:
      // PNG stores 16-bit samples high byte first, so bytes 0, 2 and 4 are the high halves;
      // dropping the low ones matches png_set_strip_16 in RequestBlockLayout.
      if (LayoutOf(kind).bit_depth == 16) {
        out[0] = pixel[4], out[1] = pixel[2], out[2] = pixel[0];
      } else {
        out[0] = pixel[2], out[1] = pixel[1], out[2] = pixel[0];
      }
      break;
    // Takes four one-byte samples, alpha last; bit depth is not looked at in this branch.
    case PNG_COLOR_TYPE_RGB_ALPHA:
      out[0] = CompositeOverBlack(pixel[2], pixel[3]);
      out[1] = CompositeOverBlack(pixel[1], pixel[3]);
      out[2] = CompositeOverBlack(pixel[0], pixel[3]);
      break;
    default:
      out[0] = pixel[0];
      break;
  }
}

}  // namespace

unsigned DibBitCountOf(Kind kind) {
  switch (kind) {
    case Kind::grey8:
    case Kind::indexed8:
      return 8;
    case Kind::mono1:
      return 1;
    // A kind not named above is treated as 24-bit, so a new grey or indexed kind needs its own
    // case.
    default:
      return 24;
  }
}

void ShapePixelArea(PixelArea& area, Kind kind, uint32_t size, uint8_t* pixels) {
  area.width = size;
  area.height = size;
  area.bit_count = DibBitCountOf(kind);
  area.stride = kvt::test::StrideOf(area.bit_count, size);
  area.pixels = pixels;
  area.rows.resize(size);
  // Row 0 is the top of the image but the last line in memory: with size 4 it starts at pixels + 3
  // * stride. The pointers refer to memory the area does not own, so it must be shaped again
  // whenever the buffer changes.
  for (uint32_t r = 0; r < size; ++r) area.rows[r] = pixels + area.stride * (size - 1 - r);
}

bool IdealRead(const std::string& path, PixelArea& area) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  png_structp png = CreateReadStruct();
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // setjmp sits in ReadInto rather than here, so `png`, `info` and `file` keep their values after
  // an error, and the cleanup below runs on success and failure alike; libpng's destroy call
  // accepts null structs.
  const bool ok = info && ReadInto(file, png, info, area);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

bool IdealQuery(const std::string& path, QueriedHeader& header) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  png_structp png = CreateReadStruct();
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && QueryFrom(file, png, info, header);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

bool IdealWrite(const std::string& path, const PixelArea& area, const uint8_t* palette) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = info && WriteFrom(file, png, info, area, palette);
  png_destroy_write_struct(&png, &info);
  // fclose flushes the last buffered bytes and may be where a full disk shows, so its result
  // counts. It stands first in the expression so that the file is closed even if `ok` is already
  // false. A failed write can leave a partial file at `path`.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

uint64_t FloorInflate(const std::vector<uint8_t>& idat, uint8_t* out, uint64_t capacity) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return 0;
  stream.next_in = const_cast<Bytef*>(idat.data());
  // zlib counts in uInt, so the input size and `capacity` must both fit that type.
  stream.avail_in = static_cast<uInt>(idat.size());
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(capacity);
  // Z_FINISH in a single call gives Z_STREAM_END only if the whole stream was present and its
  // output fitted; a stream cut short or too long for `out` ends with another status and is
  // reported as 0.
  const int status = inflate(&stream, Z_FINISH);
  const uint64_t produced = stream.total_out;
  inflateEnd(&stream);
  return status == Z_STREAM_END ? produced : 0;
}

#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
bool HaveLibdeflate() {
  return true;
}

uint64_t LibdeflateInflate(const std::vector<uint8_t>& idat, uint8_t* out, uint64_t capacity) {
  // A decompressor holds only its tables; making one per call is part of a read's cost.
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (!decompressor) return 0;
  size_t produced = 0;
  // Passing `produced` lets a stream shorter than `capacity` succeed and report its length, as
  // FloorInflate does; callers compare the count themselves.
  const libdeflate_result result = libdeflate_zlib_decompress(
      decompressor, idat.data(), idat.size(), out, static_cast<size_t>(capacity), &produced);
  libdeflate_free_decompressor(decompressor);
  return result == LIBDEFLATE_SUCCESS ? produced : 0;
}
#else
bool HaveLibdeflate() {
  return false;
}

// Stands in when the library is not built in; callers take 0 as failure, and the benchmark asks
// HaveLibdeflate first.
uint64_t LibdeflateInflate(const std::vector<uint8_t>&, uint8_t*, uint64_t) {
  return 0;
}
#endif

void FloorToPixelArea(const uint8_t* inflated, Kind kind, PixelArea& area) {
  const PngLayout layout = LayoutOf(kind);
  const unsigned channels = layout.color_type == PNG_COLOR_TYPE_RGB         ? 3
                            : layout.color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                            : 1;
  const size_t pixel_bits = size_t{channels} * static_cast<unsigned>(layout.bit_depth);
  // The filter distance is never below one byte, so 1-bit pixels use the previous byte as their
  // left neighbour.
  const size_t bpp = pixel_bits < 8 ? 1 : pixel_bits / 8;
  const unsigned passes = layout.interlaced ? 7 : 1;
  // The seven Adam7 passes: the first column and row of each, then the steps between its pixels.
  const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  // Unfiltering works in place, so it is done on a copy and the caller's buffer stays as inflated.
  // `inflated` must hold at least the number of bytes computed here.
  std::vector<uint8_t> data(inflated,
                            inflated + FilteredImageBytes(layout, area.width, area.height));
  size_t at = 0;
  for (unsigned p = 0; p < passes; ++p) {
    const uint32_t start_x = layout.interlaced ? x0[p] : 0, step_x = layout.interlaced ? dx[p] : 1;
    const uint32_t start_y = layout.interlaced ? y0[p] : 0, step_y = layout.interlaced ? dy[p] : 1;
    // A pass without pixels has no bytes in the stream, not even filter bytes, so `at` must not
    // move. An image 4 pixels wide has nothing in the second pass, which starts at column 4.
    if (area.width <= start_x || area.height <= start_y) continue;
    // Columns of this pass, rounded up: width 13, start 4, step 8 gives (13 - 4 + 7) / 8 = 2,
    // columns 4 and 12.
    const uint32_t w = (area.width - start_x + step_x - 1) / step_x;
    const size_t row_bytes = (w * pixel_bits + 7) / 8;
    const uint8_t* previous = nullptr;
    for (uint32_t y = start_y; y < area.height; y += step_y) {
      // Each row is preceded by its filter type byte at `at`, hence the + 1 here and in the
      // advance below.
      uint8_t* row = &data[at + 1];
      Unfilter(data[at], row, previous, row_bytes, bpp);
      // Copies whole rows without applying start_x or step_x, so it fits packed kinds that are not
      // interlaced.
      if (pixel_bits < 8) {
        std::memcpy(area.rows[y], row, row_bytes);  // packed rows are the block's layout
      } else {
        const size_t out_bytes = area.bit_count / 8;
        for (uint32_t i = 0; i < w; ++i) {
          // Puts pixel i of the pass at its column in the full image: in the second pass i = 1 is
          // column 12, byte 36 of a 24-bit row.
          StorePixel(kind, row + i * bpp,
                     area.rows[y] + (start_x + size_t{i} * step_x) * out_bytes);
        }
      }
      previous = row;
      at += row_bytes + 1;
    }
  }
}

#ifdef KVTPNG32_BENCH_HAVE_SPNG
bool HaveSpng() {
  return true;
}

bool SpngRead(const std::string& path, Kind kind, PixelArea& area, std::vector<uint8_t>& scratch) {
  const PngLayout layout = LayoutOf(kind);
  const bool alpha = layout.color_type == PNG_COLOR_TYPE_RGB_ALPHA;
  if (alpha && layout.interlaced) return false;  // rows would need a whole-image buffer
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  spng_ctx* ctx = spng_ctx_new(0);
  // Below 24 bits the samples stay as stored, indices included; 24-bit areas get RGB, or RGBA
  // where alpha still has to be composited.
  const int format = area.bit_count != 24 ? SPNG_FMT_PNG : alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  const size_t row_bytes =
      alpha ? size_t{area.width} * 4 : (size_t{area.width} * area.bit_count + 7) / 8;
  // Grows only, so a caller that keeps `scratch` between calls pays for the allocation once.
  if (scratch.size() < row_bytes) scratch.resize(row_bytes);
  // With a null buffer and the progressive flag, spng_decode_image only sets up the decoding; the
  // rows come from the loop below.
  bool ok = ctx && spng_set_png_file(ctx, file) == 0 &&
            spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_PROGRESSIVE) == 0;
  int status = 0;
  while (ok && status != SPNG_EOI) {
    spng_row_info info{};
    // The row number is asked for each time because interlaced images deliver rows out of order
    // and more than once. The bound guards `area.rows`, as the file's own size is not compared
    // with the area's.
    if (spng_get_row_info(ctx, &info) != 0 || info.row_num >= area.height) {
      ok = false;
      break;
    }
    // libspng has no compositing: alpha rows are decoded aside and composited over
    // black into the block, with libpng's arithmetic.
    uint8_t* out = alpha ? scratch.data() : area.rows[info.row_num];
    status = spng_decode_row(ctx, out, row_bytes);
    // SPNG_EOI arrives together with the last row, so it counts as success and that row is still
    // composited below before the loop ends.
    if (status != 0 && status != SPNG_EOI) ok = false;
    if (ok && alpha) {
      const uint8_t* in = scratch.data();
      uint8_t* pixel = area.rows[info.row_num];
      // Four bytes in, three out, red still first, which is why callers compare with
      // `swap_red_blue` set.
      for (uint32_t x = 0; x < area.width; ++x, in += 4, pixel += 3) {
        pixel[0] = CompositeOverBlack(in[0], in[3]);
        pixel[1] = CompositeOverBlack(in[1], in[3]);
        pixel[2] = CompositeOverBlack(in[2], in[3]);
      }
    }
  }
  spng_ctx_free(ctx);
  std::fclose(file);
  return ok;
}
#else
bool HaveSpng() {
  return false;
}

bool SpngRead(const std::string&, Kind, PixelArea&, std::vector<uint8_t>&) {
  return false;
}
#endif

bool SamePixels(const PixelArea& a, const PixelArea& b, bool swap_red_blue) {
  if (a.width != b.width || a.height != b.height || a.bit_count != b.bit_count) return false;
  // Leaves out the padding at the end of each stride, whose content need not agree: a 24-bit row
  // of 3 pixels compares 9 bytes.
  const size_t bytes = (size_t{a.width} * a.bit_count + 7) / 8;
  for (uint32_t y = 0; y < a.height; ++y) {
    const uint8_t* p = a.rows[y];
    const uint8_t* q = b.rows[y];
    // One-byte and packed pixels have no channel order, so the swap applies to 24-bit areas alone.
    if (!swap_red_blue || a.bit_count != 24) {
      if (std::memcmp(p, q, bytes) != 0) return false;
      continue;
    }
    for (size_t i = 0; i < bytes; i += 3) {
      if (p[i] != q[i + 2] || p[i + 1] != q[i + 1] || p[i + 2] != q[i]) return false;
    }
  }
  return true;
}

std::string CompareImageData(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs,
                             uint32_t width, uint32_t height, unsigned bit_count) {
  const size_t row_bytes = (size_t{bit_count} * width + 7) / 8;
  // Filter distance in bytes, 1 for packed and 8-bit rows alike.
  const size_t pixel_bytes = bit_count == 24 ? 3 : 1;
  std::vector<uint8_t> our_filters, their_filters;
  std::vector<std::vector<uint8_t>> our_rows, their_rows;
  try {
    our_rows =
        kvt::test::Unfilter(kvt::test::Inflate(ours), row_bytes, pixel_bytes, height, &our_filters);
    their_rows = kvt::test::Unfilter(kvt::test::Inflate(theirs), row_bytes, pixel_bytes, height,
                                     &their_filters);
  } catch (const std::exception& e) {
    return std::string("the image data does not unfilter: ") + e.what();
  }
  // Pixels are judged before filter types, so a filter message means that the rows themselves
  // already agree.
  if (our_rows != their_rows) return "the module's rows differ from libpng's";
  const auto parts = static_cast<uint32_t>(kvt::test::PartStarts(ours).size());
  // Rows per part, rounded up: 4096 rows in 3 parts give 4095 / 3 + 1 = 1366, so parts begin at
  // rows 0, 1366 and 2732. Needs at least one row and one part.
  const uint32_t part_rows = (height - 1) / parts + 1;
  for (uint32_t y = 0; y < height; ++y) {
    const bool part_first = y > 0 && y % part_rows == 0;
    // Types 0 and 1 do not refer to the row above, which is what lets a later part stand on its
    // own. Row 0 is not treated as such a start and must match libpng's type like the ordinary
    // rows.
    if (part_first ? our_filters[y] > 1 : our_filters[y] != their_filters[y]) {
      return "row " + std::to_string(y) + " has filter type " + std::to_string(our_filters[y]) +
             ", libpng's " + std::to_string(their_filters[y]);
    }
  }
  return "";
}

}  // namespace kvt::bench
