/*
 * Draws the benchmark's pictures in memory, encodes them with libpng and computes how large their
 * inflated data is. MakeImage first draws an 8-bit RGB picture, a photo or a screenshot, and then
 * repacks it for the kind asked for. EncodeWithLibpng takes the matching header from LayoutOf and
 * collects the file in a vector through a write callback. The noise generators start from
 * constants inside the functions, so no state passes between calls and a kind and size give the
 * same pixels in any order of calls. Setup errors end the process through Fail.
 */
#include "corpus.h"

#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "test_files.h"

namespace kvt::bench {
namespace {

// xorshift32: a fixed, fast sequence, so every run makes the same grain.
struct Noise {
  // Must start non-zero: shifts and exclusive ors of zero give zero, so the sequence would never
  // leave it.
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

uint8_t Clamp(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Shading that is separable per row and per column (a sum of one-dimensional waves and
// one product of them), so that a 4096 x 4096 image takes a fraction of a second to make,
// with the same picture at every size: only the grain is per pixel.
struct Shading {
  // The first index is the colour channel; the second is x for the column tables and y for the row
  // tables.
  std::vector<int> column[3], row[3], column_wave[3], row_wave[3];
};

Shading MakeShading(uint32_t size) {
  Shading s;
  const double kTau = 6.283185307179586;
  const double frequency[3][4] = {{1.3, 0.4, 3.1, 2.2}, {0.7, 1.1, 2.3, 3.7}, {1.9, 0.6, 1.7, 2.9}};
  for (int c = 0; c < 3; ++c) {
    s.column[c].resize(size);
    s.row[c].resize(size);
    s.column_wave[c].resize(size);
    s.row_wave[c].resize(size);
    for (uint32_t i = 0; i < size; ++i) {
      // The position is a fraction of the side, from 0 up to but not including 1, so the waves
      // stretch with the image.
      const double t = static_cast<double>(i) / size;
      const double* f = frequency[c];
      s.column[c][i] = static_cast<int>(128 + 50 * std::sin(kTau * f[0] * t));
      s.row[c][i] = static_cast<int>(40 * std::cos(kTau * f[1] * t + c));
      // This amplitude acts as a fixed-point 1.0: MakePhoto divides the product of the two waves
      // by 256, which leaves at most about 39 either way.
      s.column_wave[c][i] = static_cast<int>(255 * std::sin(kTau * f[2] * t + 0.5 * c));
      s.row_wave[c][i] = static_cast<int>(40 * std::cos(kTau * f[3] * t));
    }
  }
  return s;
}

// The photo at 8 bits: three samples per pixel, rows top first.
std::vector<uint8_t> MakePhoto(uint32_t size) {
  const Shading s = MakeShading(size);
  std::vector<uint8_t> rgb(size_t{size} * size * 3);
  Noise noise{0x2545F491u};
  size_t at = 0;
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      // One draw serves the whole pixel; each channel takes four bits from a different byte of it,
      // giving a jitter of -8 to 7.
      const uint32_t grain = noise.Next();
      for (int c = 0; c < 3; ++c) {
        const int shade =
            s.column[c][x] + s.row[c][y] + (s.column_wave[c][x] * s.row_wave[c][y]) / 256;
        const int jitter = static_cast<int>((grain >> (8 * c)) & 15) - 8;
        // The waves and jitter can add up to slightly below 0 or above 255, so without the clamp
        // bright spots would wrap to dark ones.
        rgb[at++] = Clamp(shade + jitter);
      }
    }
  }
  return rgb;
}

// The weights add up to 256, so the shift divides exactly: white gives 255 * 256 >> 8 = 255 and
// nothing overflows the byte.
uint8_t Luminance(const uint8_t* rgb) {
  return static_cast<uint8_t>((77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2]) >> 8);
}

// Opaque in the middle, clear at the corners, a soft ramp between and a band of
// translucent stripes: every alpha value occurs.
uint8_t AlphaAt(uint32_t x, uint32_t y, uint32_t size) {
  const double dx = (x + 0.5) / size - 0.5, dy = (y + 0.5) / size - 0.5;
  const double d = std::sqrt(dx * dx + dy * dy);
  // The stripes are tested before the distance, so they cross the middle and the edges alike. With
  // a size of 256 they fill rows 192 to 223, with alpha 64, 104, 144 and 184 from left to right.
  if (y * 8 / size == 6) return static_cast<uint8_t>(64 + (x * 4 / size) * 40);
  if (d < 0.3) return 255;
  if (d > 0.45) return 0;
  return static_cast<uint8_t>(255 * (0.45 - d) / 0.15);
}

// Fills the half-open range x0 to x1, y0 to y1. Right and bottom edges are clipped to the image,
// and a start beyond them draws nothing, so callers may pass windows that hang over those sides.
void FillRect(std::vector<uint8_t>& rgb, uint32_t size, uint32_t x0, uint32_t y0, uint32_t x1,
              uint32_t y1, const uint8_t colour[3]) {
  x1 = x1 < size ? x1 : size;
  y1 = y1 < size ? y1 : size;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) std::memcpy(&rgb[(size_t{y} * size + x) * 3], colour, 3);
  }
}

// A desktop of overlapping windows: title bars with a gradient, one-pixel borders, and
// lines of glyphs from a pseudo alphabet of 5 x 7 cells.
std::vector<uint8_t> MakeScreenshot(uint32_t size) {
  std::vector<uint8_t> rgb(size_t{size} * size * 3);
  const uint8_t desktop[3] = {58, 110, 165}, face[3] = {250, 250, 250}, border[3] = {90, 90, 90},
                ink[3] = {30, 30, 30}, link[3] = {20, 70, 200};
  FillRect(rgb, size, 0, 0, size, size, desktop);
  uint8_t glyphs[64][7];
  Noise noise{0x9E3779B9u};
  for (auto& glyph : glyphs) {
    for (uint8_t& line : glyph) line = static_cast<uint8_t>(noise.Next() & 0x1F);
  }
  // The count grows with the area, so large images stay busy: 2 windows below 256 pixels, 34 at
  // 1024.
  const uint32_t windows = 2 + (size / 256) * (size / 256) * 2;
  for (uint32_t w = 0; w < windows; ++w) {
    // The corner is drawn modulo the size, which must therefore not be zero. Windows are 200 to
    // 699 wide and 150 to 549 high, and later ones paint over earlier ones. Adding or reordering
    // draws changes everything after them.
    const uint32_t x0 = noise.Next() % size, y0 = noise.Next() % size;
    const uint32_t x1 = x0 + 200 + noise.Next() % 500, y1 = y0 + 150 + noise.Next() % 400;
    FillRect(rgb, size, x0, y0, x1, y1, border);
    FillRect(rgb, size, x0 + 1, y0 + 1, x1 - 1, y1 - 1, face);
    for (uint32_t x = x0 + 1; x + 1 < x1 && x < size; ++x) {
      // Red climbs from 30 to 79 in steps of four columns and starts again every 200.
      const uint8_t bar[3] = {static_cast<uint8_t>(30 + (x - x0) % 200 / 4), 60, 150};
      FillRect(rgb, size, x, y0 + 1, x + 1, y0 + 22, bar);
    }
    // Text starts below the title bar, and the 12-row pitch leaves 5 blank rows between lines of
    // 7-row glyphs.
    for (uint32_t line_y = y0 + 30; line_y + 8 < y1 && line_y + 8 < size; line_y += 12) {
      const uint8_t* colour = noise.Next() % 5 == 0 ? link : ink;
      uint32_t x = x0 + 8;
      // A random end for each line gives a ragged right margin; the loop also stops short of the
      // window's border and the image's edge.
      const uint32_t end = x0 + 8 + noise.Next() % (x1 - x0);
      for (; x + 6 < x1 - 8 && x + 6 < end && x + 6 < size; x += 6) {
        const uint32_t code = noise.Next();
        if (code % 7 == 0) continue;  // a space
        const uint8_t* glyph = glyphs[code % 64];
        for (uint32_t gy = 0; gy < 7; ++gy) {
          for (uint32_t gx = 0; gx < 5; ++gx) {
            // Bit 0 is the glyph's leftmost column. The sixth column of each cell stays blank as
            // the gap between letters.
            if (glyph[gy] >> gx & 1)
              FillRect(rgb, size, x + gx, line_y + gy, x + gx + 1, line_y + gy + 1, colour);
          }
        }
      }
    }
  }
  return rgb;
}

// Thresholds from 0 to 63, the same scale as a luminance divided by 4, tiled over the image by the
// low three bits of x and y.
constexpr uint8_t kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                  {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                  {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                  {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// The write callback libpng calls with each piece of the file; the I/O pointer is the vector given
// to png_set_write_fn.
void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Passed in place of a null pointer, for which libpng would use its default flush and treat the
// vector as a FILE.
void FlushNothing(png_structp) {}

}  // namespace

void Fail(const std::string& message) {
  std::fprintf(stderr, "kvtpng32 bench: %s\n", message.c_str());
  std::exit(1);
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::rgb8:
      return "rgb8";
    case Kind::rgba8:
      return "rgba8";
    case Kind::rgb16:
      return "rgb16";
    case Kind::grey8:
      return "grey8";
    case Kind::indexed8:
      return "indexed8";
    case Kind::mono1:
      return "mono1";
    case Kind::interlaced:
      return "interlaced";
    case Kind::screenshot:
      return "screenshot";
  }
  return "?";
}

// Must agree with how MakeImage packs the same kind, since EncodeWithLibpng describes those rows
// to libpng with this layout.
PngLayout LayoutOf(Kind kind) {
  switch (kind) {
    case Kind::rgb8:
    case Kind::screenshot:
      return {PNG_COLOR_TYPE_RGB, 8, false};
    case Kind::rgba8:
      return {PNG_COLOR_TYPE_RGB_ALPHA, 8, false};
    case Kind::rgb16:
      return {PNG_COLOR_TYPE_RGB, 16, false};
    case Kind::grey8:
      return {PNG_COLOR_TYPE_GRAY, 8, false};
    case Kind::indexed8:
      return {PNG_COLOR_TYPE_PALETTE, 8, false};
    case Kind::mono1:
      return {PNG_COLOR_TYPE_GRAY, 1, false};
    case Kind::interlaced:
      return {PNG_COLOR_TYPE_RGB, 8, true};
  }
  return {PNG_COLOR_TYPE_RGB, 8, false};
}

Image MakeImage(Kind kind, uint32_t size) {
  Image image{kind, size, 0, {}, {}};
  const size_t pixels = size_t{size} * size;
  // Every kind starts from 8-bit RGB, so the photo kinds show the same picture and differ only in
  // format.
  const std::vector<uint8_t> rgb =
      kind == Kind::screenshot ? MakeScreenshot(size) : MakePhoto(size);
  switch (kind) {
    case Kind::rgb8:
    case Kind::interlaced:
    case Kind::screenshot:
      image.row_bytes = size_t{size} * 3;
      image.pixels = rgb;
      break;
    case Kind::rgba8:
      image.row_bytes = size_t{size} * 4;
      image.pixels.resize(pixels * 4);
      for (size_t i = 0; i < pixels; ++i) {
        std::memcpy(&image.pixels[4 * i], &rgb[3 * i], 3);
        image.pixels[4 * i + 3] =
            AlphaAt(static_cast<uint32_t>(i % size), static_cast<uint32_t>(i / size), size);
      }
      break;
    case Kind::rgb16: {
      image.row_bytes = size_t{size} * 6;
      image.pixels.resize(pixels * 6);
      Noise noise{0x68E31DA4u};
      for (size_t i = 0; i < pixels * 3; ++i) {
        // The photo sample is the high byte, as PNG stores it; the low byte is fresh noise, so the
        // 16-bit samples are not just widened 8-bit ones.
        image.pixels[2 * i] = rgb[i];
        image.pixels[2 * i + 1] = static_cast<uint8_t>(noise.Next());
      }
      break;
    }
    case Kind::grey8:
      image.row_bytes = size;
      image.pixels.resize(pixels);
      for (size_t i = 0; i < pixels; ++i) image.pixels[i] = Luminance(&rgb[3 * i]);
      break;
    case Kind::indexed8:
      image.row_bytes = size;
      image.pixels.resize(pixels);
      for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = &rgb[3 * i];
        // Three bits of red, three of green and two of blue form the index: (200, 100, 50) gives 6
        // << 5 | 3 << 2 | 0 = 204.
        image.pixels[i] = static_cast<uint8_t>((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | p[2] >> 6);
      }
      image.palette.resize(768);
      for (unsigned index = 0; index < 256; ++index) {
        // Undoes the index packing and spreads each field over 0 to 255, so entry 204 becomes
        // (218, 109, 0).
        image.palette[3 * index] = static_cast<uint8_t>((index >> 5) * 255 / 7);
        image.palette[3 * index + 1] = static_cast<uint8_t>((index >> 2 & 7) * 255 / 7);
        image.palette[3 * index + 2] = static_cast<uint8_t>((index & 3) * 255 / 3);
      }
      break;
    case Kind::mono1:
      // Rounds up to whole bytes, 10 pixels taking 2. The zero fill below matters, because the
      // loop only sets bits and leaves the padding alone.
      image.row_bytes = (size_t{size} + 7) / 8;
      image.pixels.assign(image.row_bytes * size, 0);
      for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
          const unsigned level = Luminance(&rgb[(size_t{y} * size + x) * 3]);
          if (level / 4 > kBayer[y % 8][x % 8]) {
            image.pixels[y * image.row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          }
        }
      }
      break;
  }
  return image;
}

std::vector<uint8_t> EncodeWithLibpng(const Image& image) {
  const PngLayout layout = LayoutOf(image.kind);
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so this must come before the calls that write.
  // Fail does not return, so a partial file is never handed back.
  if (setjmp(png_jmpbuf(png))) Fail("libpng cannot encode the corpus");
  std::vector<png_bytep> rows(image.size);
  for (uint32_t y = 0; y < image.size; ++y) {
    // The rows point into the image's own pixels without a copy; the cast is there because libpng
    // takes non-const row pointers.
    rows[y] = const_cast<png_bytep>(&image.pixels[y * image.row_bytes]);
  }
  png_set_write_fn(png, &out, AppendToVector, FlushNothing);
  png_set_IHDR(png, info, image.size, image.size, layout.bit_depth, layout.color_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // An indexed PNG needs its palette before the image data; for the other kinds it is empty and no
  // chunk is set.
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(image.palette.data()),
                 static_cast<int>(image.palette.size() / 3));
  }
  png_write_info(png, info);
  // Takes whole rows even for Adam7, as libpng picks out the pixels of each pass itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

uint64_t FilteredImageBytes(const PngLayout& layout, uint32_t width, uint32_t height) {
  const unsigned channels = layout.color_type == PNG_COLOR_TYPE_RGB          ? 3
                            : layout.color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                            : layout.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                             : 1;
  const uint64_t bits = uint64_t{channels} * static_cast<unsigned>(layout.bit_depth);
  // Each row is rounded up to whole bytes plus its filter byte, so 10 one-bit pixels take 3. A
  // pass without columns or rows adds nothing, not even filter bytes.
  auto rows = [&](uint64_t w, uint64_t h) { return w && h ? h * ((w * bits + 7) / 8 + 1) : 0; };
  if (!layout.interlaced) return rows(width, height);
  // Adam7: pass p starts at (x0, y0) and steps by (dx, dy).
  const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    // Counts the pass's columns, rounding up; the test keeps the unsigned subtraction from
    // wrapping on small images. An 8 x 8 image in 8-bit RGB has 15 pass rows and 207 bytes,
    // against 200 without interlacing.
    const uint64_t w = width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
    const uint64_t h = height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
    total += rows(w, h);
  }
  return total;
}

bool KeepsScratchFolder() {
  const char* given = std::getenv("KVTPNG32_BENCH_DIR");
  // A variable that is set but empty counts as not set.
  return given && *given;
}

std::string MakeScratchFolder() {
  // The caller's folder is returned as given, without being created or checked here.
  if (KeepsScratchFolder()) return std::getenv("KVTPNG32_BENCH_DIR");
  try {
    return kvt::test::NewTempFolder(true);
  } catch (const std::exception& error) {
    // Ends the process, which is why no return follows.
    Fail(error.what());
  }
}

}  // namespace kvt::bench
