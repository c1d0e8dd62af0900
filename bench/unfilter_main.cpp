// The unfiltering of rows, filter type by filter type and pixel size by pixel size: the
// module's code (png/unfilter.h) against libpng's, on the same filtered rows.
//
//   kvtpng32_bench_unfilter [ROUNDS]
//
// libpng's unfiltering is internal to it, so its cost is measured as libpng's read of a
// file whose every row has the filter type, less its read of the same image with every
// row of type None: both files are stored, not compressed (zlib level 0), so that the
// inflating is a copy, and both are read row by row into one buffer with no
// transformation.  The module's is its unfilter code over the same rows.  Three contents:
// a plain gradient and one in steps with faint grain, on which libpng's branches are well
// predicted, and the benchmark's photo.  Each figure is the median of ROUNDS rounds (default 15),
// the contenders in turn within each round; the output is one JSON object.
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "filter_math.h"
#include "unfilter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 2048;  // pixels a row
constexpr uint32_t kHeight = 256;  // rows

struct Format {
  unsigned bpp;  // bytes a pixel
  int color_type;
  int bit_depth;
  const char* name;
};

constexpr Format kFormats[] = {
    {1, PNG_COLOR_TYPE_GRAY, 8, "grey8"}, {2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, "grey-alpha8"},
    {3, PNG_COLOR_TYPE_RGB, 8, "rgb8"},   {4, PNG_COLOR_TYPE_RGB_ALPHA, 8, "rgba8"},
    {6, PNG_COLOR_TYPE_RGB, 16, "rgb16"}, {8, PNG_COLOR_TYPE_RGB_ALPHA, 16, "rgba16"},
};

constexpr const char* kTypeNames[] = {"none", "sub", "up", "average", "paeth"};

enum class Content : uint8_t { gradient, smooth, photo };
constexpr const char* kContentNames[] = {"gradient", "smooth", "photo"};

// The unfiltered rows: a plain gradient, on which Paeth always picks the same predictor; a
// gradient in steps with grain; the corpus photo's bytes.
std::vector<uint8_t> MakeRows(size_t row_bytes, unsigned bpp, Content content) {
  std::vector<uint8_t> rows(row_bytes * kHeight);
  if (content == Content::gradient) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (size_t i = 0; i < row_bytes; ++i) {
        rows[y * row_bytes + i] = static_cast<uint8_t>(i / bpp / 8 + y / 4 + (i % bpp) * 40);
      }
    }
    return rows;
  }
  if (content == Content::smooth) {
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (size_t i = 0; i < row_bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t x = i / bpp;
        const unsigned grain = (seed >> 16) % 16 == 0 ? 1 : 0;
        rows[y * row_bytes + i] = static_cast<uint8_t>((x / 16 + y / 8 + (i % bpp) * 40) + grain);
      }
    }
    return rows;
  }
  const kvt::bench::Image photo = kvt::bench::MakeImage(kvt::bench::Kind::rgb8, 2048);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = photo.pixels[i % photo.pixels.size()];
  return rows;
}

// Row y filtered with `type` into `out` (its filter byte first).
void FilterRow(const uint8_t* row, const uint8_t* previous, size_t bytes, unsigned bpp,
               unsigned type, uint8_t* out) {
  out[0] = static_cast<uint8_t>(type);
  for (size_t i = 0; i < bytes; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = previous ? previous[i] : 0;
    const int c = previous && i >= bpp ? previous[i - bpp] : 0;
    int predictor = 0;
    if (type == kvt::kFilterSub) predictor = a;
    if (type == kvt::kFilterUp) predictor = b;
    if (type == kvt::kFilterAverage) predictor = kvt::FloorAverage(a, b);
    if (type == kvt::kFilterPaeth) predictor = kvt::Paeth(a, b, c);
    out[1 + i] = static_cast<uint8_t>(row[i] - predictor);
  }
}

std::vector<uint8_t> FilterRows(const std::vector<uint8_t>& rows, size_t row_bytes, unsigned bpp,
                                unsigned type) {
  std::vector<uint8_t> filtered((row_bytes + 1) * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    FilterRow(&rows[y * row_bytes], y ? &rows[(y - 1) * row_bytes] : nullptr, row_bytes, bpp, type,
              &filtered[y * (row_bytes + 1)]);
  }
  return filtered;
}

// --- libpng -------------------------------------------------------------------------------

struct Memory {
  std::vector<uint8_t> bytes;
  size_t at = 0;
};

void Append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Memory*>(png_get_io_ptr(png));
  out->bytes.insert(out->bytes.end(), data, data + length);
}
void Flush(png_structp) {}

void Take(png_structp png, png_bytep data, size_t length) {
  auto* in = static_cast<Memory*>(png_get_io_ptr(png));
  if (in->at + length > in->bytes.size()) png_error(png, "short");
  std::memcpy(data, in->bytes.data() + in->at, length);
  in->at += length;
}

// libpng's file of the rows, every row of filter `filter` (PNG_FILTER_*), stored.
bool Encode(const std::vector<uint8_t>& rows, size_t row_bytes, const Format& format, int filter,
            Memory* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, Append, Flush);
  png_set_IHDR(png, info, kWidth, kHeight, format.bit_depth, format.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 0);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_write_info(png, info);
  for (uint32_t y = 0; y < kHeight; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rows[y * row_bytes]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// libpng's read of the file, row by row into `row`; the seconds it took, or -1.
double TimeLibpngRead(Memory* file, std::vector<uint8_t>& row) {
  file->at = 0;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return -1;
  }
  png_set_read_fn(png, file, Take);
  const Clock::time_point start = Clock::now();
  png_read_info(png, info);
  for (uint32_t y = 0; y < kHeight; ++y) png_read_row(png, row.data(), nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  png_destroy_read_struct(&png, &info, nullptr);
  return seconds;
}

// --- the module ---------------------------------------------------------------------------

double TimeModule(const kvt::Unfilter& unfilter, const std::vector<uint8_t>& filtered,
                  std::vector<uint8_t>& work, size_t row_bytes, const std::vector<uint8_t>& zeros) {
  std::memcpy(work.data(), filtered.data(), filtered.size());
  const Clock::time_point start = Clock::now();
  const uint8_t* above = zeros.data();
  // As the read takes them: two rows of the same filter in step where there is code for it.
  for (uint32_t y = 0; y < kHeight;) {
    uint8_t* line = &work[y * (row_bytes + 1)];
    uint8_t* next = line + row_bytes + 1;
    const kvt::UndoPair pair = unfilter.pair[line[0]];
    if (y + 1 < kHeight && pair && next[0] == line[0]) {
      pair(line + 1, next + 1, above, row_bytes);
      above = next + 1;
      y += 2;
      continue;
    }
    kvt::UnfilterRow(unfilter, line[0], line + 1, above, row_bytes);
    above = line + 1;
    ++y;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: kvtpng32_bench_unfilter [ROUNDS]\n");
    return 2;
  }
  constexpr int kLibpngFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                    PNG_FILTER_PAETH};
  std::printf("{\"rows\": %u, \"width\": %u, \"rounds\": %d, \"results\": [\n", kHeight, kWidth,
              rounds);
  bool first = true;
  for (const Format& format : kFormats) {
    const size_t row_bytes = size_t{kWidth} * format.bpp;
    const kvt::Unfilter fast = kvt::UnfilterFor(format.bpp);
    const kvt::Unfilter plain = kvt::PlainUnfilterFor(format.bpp);
    const std::vector<uint8_t> zeros(row_bytes, 0);
    std::vector<uint8_t> work((row_bytes + 1) * kHeight);
    std::vector<uint8_t> row(row_bytes);
    for (const Content content : {Content::gradient, Content::smooth, Content::photo}) {
      const std::vector<uint8_t> rows = MakeRows(row_bytes, format.bpp, content);
      Memory none_file;
      if (!Encode(rows, row_bytes, format, PNG_FILTER_NONE, &none_file)) return 1;
      for (unsigned type = kvt::kFilterSub; type <= kvt::kFilterPaeth; ++type) {
        const std::vector<uint8_t> filtered = FilterRows(rows, row_bytes, format.bpp, type);
        Memory file;
        if (!Encode(rows, row_bytes, format, kLibpngFilters[type], &file)) return 1;
        std::vector<double> module, module_plain, libpng;
        for (int r = 0; r < rounds; ++r) {
          module.push_back(TimeModule(fast, filtered, work, row_bytes, zeros));
          if (std::memcmp(work.data() + (row_bytes + 1) * (kHeight - 1) + 1,
                          &rows[row_bytes * (kHeight - 1)], row_bytes) != 0) {
            std::fprintf(stderr, "%s %s: the module's rows differ\n", format.name,
                         kTypeNames[type]);
            return 1;
          }
          module_plain.push_back(TimeModule(plain, filtered, work, row_bytes, zeros));
          const double filtered_read = TimeLibpngRead(&file, row);
          const double plain_read = TimeLibpngRead(&none_file, row);
          if (filtered_read < 0 || plain_read < 0) return 1;
          libpng.push_back(filtered_read - plain_read);
        }
        const double bytes = static_cast<double>(row_bytes) * kHeight;
        std::printf(
            "%s  {\"format\": \"%s\", \"bpp\": %u, \"content\": \"%s\", \"filter\": \"%s\", "
            "\"module_ns_per_byte\": %.4f, \"plain_ns_per_byte\": %.4f, "
            "\"libpng_ns_per_byte\": %.4f}",
            first ? "" : ",\n", format.name, format.bpp, kContentNames[static_cast<int>(content)],
            kTypeNames[type], Median(module) * 1e9 / bytes, Median(module_plain) * 1e9 / bytes,
            Median(libpng) * 1e9 / bytes);
        first = false;
      }
    }
  }
  std::printf("\n]}\n");
  return 0;
}
