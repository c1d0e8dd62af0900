#include "bmp_read.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "error_text.h"
#include "explain.h"
#include "input_file.h"

namespace kvt::tool {
namespace {

static_assert(std::endian::native == std::endian::little,
              "BMP files and DIB blocks are little-endian; the fields are copied as they are");

constexpr uint16_t kBmpSignature = 0x4D42;  // "BM"
constexpr uint64_t kFileHeaderBytes = 14;
constexpr uint64_t kInfoHeaderBytes = 40;
constexpr uint64_t kCoreHeaderBytes = 12;  // the OS/2 form, with 16-bit sizes
constexpr uint64_t kLargestBlock = UINT32_MAX;

// biCompression values of BMP files.
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kJpeg = 4;
constexpr uint32_t kPng = 5;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string Message(uint16_t code, const std::string& detail = "") {
  std::string message = GetErrorText(code);
  if (!detail.empty()) message += ": " + detail;
  return message;
}

std::string Format(const std::string& detail) {
  return Message(KVTPNG32_FORMAT_ERROR, detail);
}

std::string Unsupported(const std::string& kind) {
  return Message(KVTPNG32_UNSUPPORTED_FUNCTION,
                 kind + " is not supported; save it as an uncompressed BMP file (24 bits, or " +
                     "1, 4 or 8 bits with a colour table) and write that");
}

std::string Number(uint64_t value) {
  return std::to_string(value);
}

uint64_t Stride(uint64_t bit_count, uint64_t width) {
  return (bit_count * width + 31) / 32 * 4;
}

// a * b, false when it does not fit in 64 bits.
bool Times(uint64_t a, uint64_t b, uint64_t* product) {
  return !__builtin_mul_overflow(a, b, product);
}

bool ReadAt(FILE* file, uint64_t offset, void* into, uint64_t bytes) {
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(into, 1, bytes, file) == bytes;
}

uint32_t Little32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t Little16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// One colour field of a pixel: where its bits are and how many there are.
struct Field {
  uint32_t mask;
  unsigned shift;
  uint64_t largest;  // 2^bits - 1; 0 for a field that is absent
};

enum Channel { kRed, kGreen, kBlue, kAlpha };

// The checked layout of a BMP file: where its parts are and how the block will look.
struct BmpLayout {
  uint64_t width;
  uint64_t height;
  bool top_down;
  uint32_t bits;  // per pixel, in the file
  uint32_t compression;
  Field fields[4];  // red, green, blue, alpha: for 16 and 32 bits
  uint64_t table_offset;
  uint32_t table_entries;  // entries the file holds that the block takes
  uint32_t entry_bytes;    // 3 after a core header, else 4
  uint64_t rows_offset;
  uint64_t rows_end;        // where the pixel data ends: the rows, or the file's end for runs
  uint64_t file_stride;     // of the file's rows, when uncompressed
  BITMAPINFOHEADER header;  // as the block will hold it
  uint64_t block_stride;
  uint64_t block_bytes;
};

// A mask of contiguous bits within the pixel; an empty one only where `may_be_empty`.
std::string CheckField(const char* name, uint32_t mask, uint32_t bits, bool may_be_empty,
                       Field* field) {
  *field = Field{mask, 0, 0};
  if (mask == 0) {
    if (may_be_empty) return "";
    return Format(std::string("the ") + name + " mask is empty");
  }
  field->shift = static_cast<unsigned>(std::countr_zero(mask));
  const int width = std::popcount(mask);
  const uint64_t run = (uint64_t{1} << width) - 1;
  if ((uint64_t{mask} >> field->shift) != run || (bits < 32 && (mask >> bits) != 0)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", mask);
    return Format(std::string("the ") + name + " mask 0x" + hex +
                  " is not one run of bits within a pixel of " + Number(bits) + " bits");
  }
  field->largest = run;
  return "";
}

std::string CheckFields(const uint32_t masks[4], uint32_t bits, BmpLayout* layout) {
  static const char* const kNames[4] = {"red", "green", "blue", "alpha"};
  for (int c = kRed; c <= kAlpha; ++c) {
    std::string failure = CheckField(kNames[c], masks[c], bits, c == kAlpha, &layout->fields[c]);
    if (!failure.empty()) return failure;
  }
  for (int c = kRed; c <= kAlpha; ++c) {
    for (int d = c + 1; d <= kAlpha; ++d) {
      if ((masks[c] & masks[d]) != 0) {
        return Format(std::string("the ") + kNames[c] + " and " + kNames[d] + " masks overlap");
      }
    }
  }
  return "";
}

std::string CheckCompression(const BITMAPINFOHEADER& header) {
  const uint32_t bits = header.biBitCount;
  switch (header.biCompression) {
    case BI_RGB:
      if (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) {
        return "";
      }
      return Unsupported("a BMP file of " + Number(bits) + " bits per pixel");
    case kRle8:
      if (bits == 8) return "";
      return Format("8-bit run-length compression at " + Number(bits) + " bits per pixel");
    case kRle4:
      if (bits == 4) return "";
      return Format("4-bit run-length compression at " + Number(bits) + " bits per pixel");
    case kBitFields:
      if (bits == 16 || bits == 24 || bits == 32) return "";
      return Format("bit fields at " + Number(bits) + " bits per pixel");
    case kJpeg:
      return Unsupported("JPEG-compressed BMP (compression 4)");
    case kPng:
      return Unsupported("PNG-compressed BMP (compression 5)");
    default:
      return Unsupported("BMP compression " + Number(header.biCompression));
  }
}

// The info header in the 40-byte form, from whichever form the file has, and the masks of
// a file of 16 or 32 bits.  `masks_bytes` is what the masks take after the header.
std::string ReadInfoHeader(FILE* file, uint64_t info_bytes, BITMAPINFOHEADER* header,
                           uint32_t masks[4], uint64_t* masks_bytes) {
  *masks_bytes = 0;
  *header = BITMAPINFOHEADER{};
  if (info_bytes == kCoreHeaderBytes) {
    uint8_t core[kCoreHeaderBytes];
    if (!ReadAt(file, kFileHeaderBytes, core, sizeof core)) return Message(KVTPNG32_READ_ERROR);
    header->biWidth = Little16(core + 4);
    header->biHeight = Little16(core + 6);
    header->biPlanes = Little16(core + 8);
    header->biBitCount = Little16(core + 10);
    header->biCompression = BI_RGB;
  } else if (!ReadAt(file, kFileHeaderBytes, header, kInfoHeaderBytes)) {
    return Message(KVTPNG32_READ_ERROR);
  }
  const uint32_t bits = header->biBitCount;
  if (header->biCompression == BI_RGB && bits == 16) {
    const uint32_t five_five_five[4] = {0x7C00, 0x03E0, 0x001F, 0};
    std::memcpy(masks, five_five_five, sizeof five_five_five);
  } else if (header->biCompression == BI_RGB && bits == 32) {
    // The fourth byte is reserved: no alpha without bit fields.
    const uint32_t eight_eight_eight[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0};
    std::memcpy(masks, eight_eight_eight, sizeof eight_eight_eight);
  } else if (header->biCompression == kBitFields) {
    // Headers of 52 bytes and more hold the masks, those of 56 and more an alpha mask as
    // well; the 40-byte header is followed by the three colour masks.
    uint8_t bytes[16] = {};
    const uint64_t in_header = info_bytes >= 56 ? 16 : info_bytes >= 52 ? 12 : 0;
    const uint64_t at = kFileHeaderBytes + (in_header ? kInfoHeaderBytes : info_bytes);
    if (!ReadAt(file, at, bytes, in_header ? in_header : 12)) {
      return Format("the file ends inside its bit fields");
    }
    for (int c = kRed; c <= kAlpha; ++c) masks[c] = Little32(bytes + 4 * c);
    if (!in_header) *masks_bytes = 12;
  }
  return "";
}

std::string CheckBmp(FILE* file, uint64_t file_bytes, BmpLayout* layout) {
  BITMAPFILEHEADER file_header{};
  if (file_bytes == 0) return Format("empty file");
  if (file_bytes < 2 || !ReadAt(file, 0, &file_header, 2) || file_header.bfType != kBmpSignature) {
    return Format("not a BMP file");
  }
  uint32_t size_field = 0;
  if (file_bytes < kFileHeaderBytes + 4 || !ReadAt(file, 0, &file_header, kFileHeaderBytes) ||
      !ReadAt(file, kFileHeaderBytes, &size_field, 4)) {
    return Format("the file ends inside its headers");
  }
  const uint64_t info_bytes = size_field;
  if (info_bytes != kCoreHeaderBytes && info_bytes < kInfoHeaderBytes) {
    return Format("an info header of " + Number(info_bytes) + " bytes");
  }
  if (kFileHeaderBytes + info_bytes > file_bytes) {
    return Format("the info header of " + Number(info_bytes) +
                  " bytes runs past the end of the file");
  }
  if (file_header.bfSize > file_bytes) {
    return Format("the file header gives a size of " + Number(file_header.bfSize) +
                  " bytes, the file has " + Number(file_bytes));
  }
  BITMAPINFOHEADER info{};
  uint32_t masks[4] = {};
  uint64_t masks_bytes = 0;
  std::string failure = ReadInfoHeader(file, info_bytes, &info, masks, &masks_bytes);
  if (!failure.empty()) return failure;
  failure = CheckCompression(info);
  if (!failure.empty()) return failure;
  const uint32_t bits = info.biBitCount;
  layout->bits = bits;
  layout->compression = info.biCompression;
  if (bits == 16 || bits == 32 || (bits == 24 && info.biCompression == kBitFields)) {
    failure = CheckFields(masks, bits, layout);
    if (!failure.empty()) return failure;
  }
  // INT32_MIN has no positive counterpart.
  if (info.biWidth < 1 || info.biHeight == 0 || info.biHeight == INT32_MIN || info.biPlanes != 1) {
    return Format("an image of " + std::to_string(info.biWidth) + " x " +
                  std::to_string(info.biHeight) + " pixels in " + Number(info.biPlanes) +
                  " planes");
  }
  layout->width = static_cast<uint64_t>(info.biWidth);
  layout->top_down = info.biHeight < 0;
  layout->height =
      static_cast<uint64_t>(layout->top_down ? -int64_t{info.biHeight} : int64_t{info.biHeight});

  // The file's own colour table: biClrUsed entries, or all 2^bits when it says 0; a core
  // header has no count, and its table runs to the pixels, 2^bits entries at most.  Above
  // 8 bits a table is optional and the block has none.
  const uint32_t block_entries = bits <= 8 ? 1u << bits : 0;
  layout->table_offset = kFileHeaderBytes + info_bytes + masks_bytes;
  layout->entry_bytes = info_bytes == kCoreHeaderBytes ? 3 : 4;
  uint64_t file_entries = info.biClrUsed ? info.biClrUsed : block_entries;
  if (info_bytes == kCoreHeaderBytes) {
    const uint64_t room = file_header.bfOffBits > layout->table_offset
                              ? (file_header.bfOffBits - layout->table_offset) / 3
                              : 0;
    file_entries = std::min<uint64_t>(block_entries, room);
  }
  if (bits <= 8 && file_entries > block_entries) {
    return Format("a colour table of " + Number(file_entries) + " entries at " + Number(bits) +
                  " bits per pixel");
  }
  layout->table_entries = bits <= 8 ? static_cast<uint32_t>(file_entries) : 0;
  const uint64_t headers_end = layout->table_offset + layout->entry_bytes * file_entries;
  if (file_header.bfOffBits < headers_end) {
    return Format("the pixel offset " + Number(file_header.bfOffBits) +
                  " lies inside the headers, which end at byte " + Number(headers_end));
  }

  layout->rows_offset = file_header.bfOffBits;
  if (layout->rows_offset > file_bytes) {
    return Format("the pixels start at byte " + Number(layout->rows_offset) + ", the file has " +
                  Number(file_bytes));
  }
  const uint64_t available = file_bytes - layout->rows_offset;
  const bool runs = info.biCompression == kRle8 || info.biCompression == kRle4;
  uint64_t rows_bytes = 0;
  if (runs) {
    layout->rows_end = file_bytes;
  } else {
    layout->file_stride = Stride(bits, layout->width);
    if (!Times(layout->file_stride, layout->height, &rows_bytes) || rows_bytes > available) {
      return Format(Number(layout->width) + " x " + Number(layout->height) +
                    " pixels need more than the " + Number(available) + " bytes from byte " +
                    Number(layout->rows_offset) + " to the file's end");
    }
    layout->rows_end = layout->rows_offset + rows_bytes;
  }
  // For run-length files the field counts compressed bytes, which only the file bounds.
  if (info.biSizeImage != 0 &&
      ((!runs && info.biSizeImage < rows_bytes) || info.biSizeImage > available)) {
    return Format("the image size field says " + Number(info.biSizeImage) + " bytes, the rows " +
                  (runs ? "have " + Number(available) : "need " + Number(rows_bytes)));
  }

  const uint32_t block_bits = bits <= 8 ? bits : 24;
  layout->block_stride = Stride(block_bits, layout->width);
  uint64_t block_rows = 0;
  if (!Times(layout->block_stride, layout->height, &block_rows) ||
      block_rows > kLargestBlock - kInfoHeaderBytes - 4 * uint64_t{block_entries}) {
    return Message(KVTPNG32_MEMORY_ERROR, "the image needs a block of more than 4 GiB");
  }
  layout->block_bytes = kInfoHeaderBytes + 4 * uint64_t{block_entries} + block_rows;

  BITMAPINFOHEADER& header = layout->header;
  header = BITMAPINFOHEADER{};
  header.biSize = kInfoHeaderBytes;
  header.biWidth = static_cast<LONG>(layout->width);
  header.biHeight = static_cast<LONG>(layout->height);
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(block_bits);
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(block_rows);
  header.biXPelsPerMeter = info.biXPelsPerMeter;
  header.biYPelsPerMeter = info.biYPelsPerMeter;
  header.biClrUsed = block_entries;
  return "";
}

// The block row that holds file row `row` (counted in the order the file stores them).
uint8_t* BlockRow(uint8_t* pixels, const BmpLayout& layout, uint64_t row) {
  const uint64_t stored = layout.top_down ? layout.height - 1 - row : row;
  return pixels + stored * layout.block_stride;
}

// Clears the bits and bytes of a row past its last pixel, which a file may fill with
// anything.
void ClearPadding(uint8_t* row, const BmpLayout& layout) {
  const uint64_t used_bits = layout.width * layout.header.biBitCount;
  const uint64_t whole = used_bits / 8;
  if (used_bits % 8 != 0) {
    row[whole] &= static_cast<uint8_t>(0xFF00u >> (used_bits % 8));
    std::memset(row + whole + 1, 0, layout.block_stride - whole - 1);
  } else {
    std::memset(row + whole, 0, layout.block_stride - whole);
  }
}

// A field scaled to 8 bits.
uint8_t Scaled(uint32_t pixel, const Field& field) {
  return static_cast<uint8_t>((uint64_t{(pixel & field.mask) >> field.shift} * 255) /
                              field.largest);
}

// `colour` over black with alpha `alpha`, as libpng composites an 8-bit sample over a
// background (png_composite, in the form without a division).
uint8_t OverBlack(uint8_t colour, uint8_t alpha) {
  const uint32_t sum = uint32_t{colour} * alpha + 128;
  return static_cast<uint8_t>((sum + (sum >> 8)) >> 8);
}

// Rows of 16, 24 or 32 bits in fields become blue, green, red.
void ConvertRow(const uint8_t* from, uint8_t* to, const BmpLayout& layout) {
  const uint32_t bytes = layout.bits / 8;
  const bool alpha = layout.fields[kAlpha].largest != 0;
  for (uint64_t x = 0; x < layout.width; ++x, from += bytes, to += 3) {
    uint32_t pixel = from[0] | uint32_t{from[1]} << 8;
    if (bytes >= 3) pixel |= uint32_t{from[2]} << 16;
    if (bytes == 4) pixel |= uint32_t{from[3]} << 24;
    uint8_t blue = Scaled(pixel, layout.fields[kBlue]);
    uint8_t green = Scaled(pixel, layout.fields[kGreen]);
    uint8_t red = Scaled(pixel, layout.fields[kRed]);
    if (alpha) {
      const uint8_t a = Scaled(pixel, layout.fields[kAlpha]);
      blue = OverBlack(blue, a);
      green = OverBlack(green, a);
      red = OverBlack(red, a);
    }
    to[0] = blue;
    to[1] = green;
    to[2] = red;
  }
}

std::string ChangedWhileRead() {
  return Message(KVTPNG32_READ_ERROR, "the file changed while it was read");
}

std::string FillRows(FILE* file, const BmpLayout& layout, uint8_t* pixels) {
  const bool as_stored = layout.bits == layout.header.biBitCount &&
                         (layout.bits != 24 || layout.compression == BI_RGB);
  if (as_stored && !layout.top_down) {
    if (!ReadAt(file, layout.rows_offset, pixels, layout.file_stride * layout.height)) {
      return ChangedWhileRead();
    }
    for (uint64_t row = 0; row < layout.height; ++row) {
      ClearPadding(pixels + row * layout.block_stride, layout);
    }
    return "";
  }
  std::vector<uint8_t> buffer;
  if (!as_stored) buffer.resize(layout.file_stride);
  if (fseeko(file, static_cast<off_t>(layout.rows_offset), SEEK_SET) != 0) {
    return ChangedWhileRead();
  }
  for (uint64_t row = 0; row < layout.height; ++row) {
    uint8_t* to = BlockRow(pixels, layout, row);
    uint8_t* from = as_stored ? to : buffer.data();
    if (std::fread(from, 1, layout.file_stride, file) != layout.file_stride) {
      return ChangedWhileRead();
    }
    if (as_stored) {
      ClearPadding(to, layout);
    } else {
      ConvertRow(from, to, layout);
    }
  }
  return "";
}

// The run-length data, a byte at a time, to `end`.
struct RunReader {
  FILE* file;
  uint64_t left;
  uint8_t buffer[1 << 16];
  size_t at = 0;
  size_t held = 0;

  bool Next(uint8_t* byte) {
    if (at == held) {
      const uint64_t want = std::min<uint64_t>(left, sizeof buffer);
      if (want == 0) return false;
      held = std::fread(buffer, 1, want, file);
      at = 0;
      if (held == 0) {
        left = 0;
        return false;
      }
      left -= held;
    }
    *byte = buffer[at++];
    return true;
  }
};

void PutIndex(uint8_t* row, uint64_t x, uint8_t index, bool four_bits) {
  if (!four_bits) {
    row[x] = index;
  } else if (x % 2 == 0) {
    row[x / 2] = static_cast<uint8_t>((row[x / 2] & 0x0F) | index << 4);
  } else {
    row[x / 2] = static_cast<uint8_t>((row[x / 2] & 0xF0) | (index & 0x0F));
  }
}

std::string RunPasses(uint64_t count, uint64_t x, uint64_t y, uint64_t row_pixels,
                      const BmpLayout& layout) {
  if (y >= layout.height) {
    return Format("a run of " + Number(count) + " pixels after the last row of the image");
  }
  return Format("a run of " + Number(count) + " pixels from x = " + Number(x) +
                " passes the end of row " + Number(y) + " (" + Number(layout.width) + " pixels, " +
                Number(row_pixels) + " with the row's padding)");
}

// Runs (count, index), and escapes after a zero count: 0 end of line, 1 end of bitmap, 2
// a delta (right, up), 3 or more that many pixels as they are, padded to an even number
// of bytes.  At 4 bits a run alternates the high and the low nibble of its byte.  A run
// may cover the padding of its stored row, as some encoders write it; those pixels are
// dropped.  Nothing may pass the stored row or the last row.
std::string FillRuns(FILE* file, const BmpLayout& layout, uint8_t* pixels) {
  if (fseeko(file, static_cast<off_t>(layout.rows_offset), SEEK_SET) != 0) {
    return ChangedWhileRead();
  }
  auto reader = std::make_unique<RunReader>();
  reader->file = file;
  reader->left = layout.rows_end - layout.rows_offset;
  const bool four_bits = layout.compression == kRle4;
  const uint64_t row_pixels = layout.block_stride * 8 / layout.bits;
  const uint64_t width = layout.width;
  uint64_t x = 0;
  uint64_t y = 0;  // in the file's order of rows
  for (;;) {
    uint8_t count = 0;
    uint8_t value = 0;
    if (!reader->Next(&count) || !reader->Next(&value)) {
      // Data that stops once every row is complete is whole; a mark would end nothing.
      if (y == layout.height || (y + 1 == layout.height && x >= width)) return "";
      return Format("the run-length data ends at row " + Number(y) + " of " +
                    Number(layout.height) + ", before its end-of-bitmap mark");
    }
    if (count != 0) {
      if (y >= layout.height || count > row_pixels - x) {
        return RunPasses(count, x, y, row_pixels, layout);
      }
      uint8_t* row = BlockRow(pixels, layout, y);
      for (uint32_t i = 0; i < count; ++i, ++x) {
        const uint8_t index = four_bits ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value;
        if (x < width) PutIndex(row, x, index, four_bits);
      }
      continue;
    }
    if (value == 0) {  // end of line
      if (y >= layout.height) return Format("an end of line after the last row of the image");
      ++y;
      x = 0;
    } else if (value == 1) {  // end of bitmap
      return "";
    } else if (value == 2) {  // delta
      uint8_t right = 0;
      uint8_t up = 0;
      if (!reader->Next(&right) || !reader->Next(&up)) {
        return Format("the run-length data ends inside a delta");
      }
      if (right > row_pixels - x || up > layout.height - y) {
        return Format("a delta of " + Number(right) + " right and " + Number(up) +
                      " up from x = " + Number(x) + " of row " + Number(y) + " passes the image (" +
                      Number(width) + " x " + Number(layout.height) + ")");
      }
      x += right;
      y += up;
    } else {  // pixels as they are
      if (y >= layout.height || value > row_pixels - x) {
        return RunPasses(value, x, y, row_pixels, layout);
      }
      const uint32_t bytes = four_bits ? (value + 1u) / 2 : value;
      uint8_t* row = BlockRow(pixels, layout, y);
      uint8_t byte = 0;
      for (uint32_t i = 0; i < value; ++i, ++x) {
        if ((!four_bits || i % 2 == 0) && !reader->Next(&byte)) {
          return Format("the run-length data ends inside a run of pixels");
        }
        const uint8_t index = four_bits ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte;
        if (x < width) PutIndex(row, x, index, four_bits);
      }
      if (bytes % 2 != 0 && !reader->Next(&byte)) {
        return Format("the run-length data ends inside a run of pixels");
      }
    }
  }
}

std::string FillBlock(FILE* file, const BmpLayout& layout, uint8_t* bytes) {
  std::memcpy(bytes, &layout.header, kInfoHeaderBytes);
  uint8_t entries[256 * 4];
  const uint64_t table_bytes = uint64_t{layout.entry_bytes} * layout.table_entries;
  if (!ReadAt(file, layout.table_offset, entries, table_bytes)) return ChangedWhileRead();
  for (uint32_t i = 0; i < layout.table_entries; ++i) {
    // Blue, green, red; the fourth byte of a file's entry is reserved, and a block's is 0.
    std::memcpy(bytes + kInfoHeaderBytes + 4 * i, entries + layout.entry_bytes * i, 3);
  }
  uint8_t* pixels = bytes + kInfoHeaderBytes + 4 * uint64_t{layout.header.biClrUsed};
  if (layout.compression == kRle8 || layout.compression == kRle4) {
    return FillRuns(file, layout, pixels);
  }
  return FillRows(file, layout, pixels);
}

}  // namespace

std::string LoadBmp(const std::string& path, HGLOBAL* block) {
  *block = nullptr;
  FILE* opened = nullptr;
  switch (OpenInputFile(path.c_str(), &opened)) {
    case InputOpen::opened:
      break;
    case InputOpen::cannot_open:
      return Message(KVTPNG32_OPEN_ERROR, std::strerror(errno));
    case InputOpen::not_regular:
      return Message(KVTPNG32_OPEN_ERROR, OpenFailureReason(path));  // "Is a directory", ...
  }
  File file(opened);
  struct stat status {};
  if (fstat(fileno(file.get()), &status) != 0) {
    return Message(KVTPNG32_READ_ERROR, std::strerror(errno));
  }
  BmpLayout layout{};
  std::string failure = CheckBmp(file.get(), static_cast<uint64_t>(status.st_size), &layout);
  if (!failure.empty()) return failure;

  HGLOBAL made = GlobalAlloc(GHND, layout.block_bytes);
  if (!made) return Message(KVTPNG32_MEMORY_ERROR);
  void* memory = GlobalLock(made);
  if (!memory) {
    GlobalFree(made);
    return Message(KVTPNG32_MEMORY_ERROR);
  }
  failure = FillBlock(file.get(), layout, static_cast<uint8_t*>(memory));
  GlobalUnlock(made);
  if (!failure.empty()) {
    GlobalFree(made);
    return failure;
  }
  *block = made;
  return "";
}

}  // namespace kvt::tool
