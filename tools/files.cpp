#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "error_text.h"
#include "input_file.h"
#include "save_file.h"
#include "stop_signals.h"

namespace kvt::tool {
namespace {

static_assert(std::endian::native == std::endian::little,
              "BMP files and DIB blocks are little-endian; the fields are copied as they are");

constexpr uint16_t kBmpSignature = 0x4D42;  // "BM"
constexpr uint64_t kFileHeaderBytes = 14;
constexpr uint64_t kInfoHeaderBytes = 40;
constexpr uint64_t kCoreHeaderBytes = 12;  // the OS/2 form, with 16-bit sizes
constexpr uint64_t kLargestBlock = UINT32_MAX;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Holds a lock on a block for one scope.
struct BlockLock {
  explicit BlockLock(HGLOBAL handle) : block(handle), memory(GlobalLock(handle)) {}
  ~BlockLock() {
    if (memory) GlobalUnlock(block);
  }
  BlockLock(const BlockLock&) = delete;
  BlockLock& operator=(const BlockLock&) = delete;
  HGLOBAL block;
  void* memory;
};

std::string Errno(uint16_t code, int saved_errno) {
  return OutcomeMessage(code, std::strerror(saved_errno));
}

std::string Format(const std::string& detail) {
  return OutcomeMessage(KVTPNG32_FORMAT_ERROR, detail);
}

std::string Unsupported(const std::string& detail) {
  return OutcomeMessage(KVTPNG32_UNSUPPORTED_FUNCTION,
                        detail +
                            " (kvtpng writes uncompressed bottom-up BMP files of 1, 4, 8 "
                            "or 24 bits per pixel)");
}

uint64_t Stride(uint64_t bit_count, uint64_t width) {
  return (bit_count * width + 31) / 32 * 4;
}

bool ReadAt(FILE* file, uint64_t offset, void* into, uint64_t bytes) {
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(into, 1, bytes, file) == bytes;
}

// PNG stores its numbers big-endian.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The checked layout of a BMP file: where its parts are and how the block will look.
struct BmpLayout {
  BITMAPINFOHEADER header;  // as the block will hold it
  uint64_t table_offset;
  uint32_t table_entries;  // entries the file holds that the block takes
  uint64_t rows_offset;
  uint64_t rows_bytes;
  uint64_t block_bytes;
};

std::string CheckBmp(FILE* file, uint64_t file_bytes, BmpLayout* layout) {
  BITMAPFILEHEADER file_header{};
  if (file_bytes < 2 || !ReadAt(file, 0, &file_header, 2) || file_header.bfType != kBmpSignature) {
    return Format("not a BMP file");
  }
  if (file_bytes < kFileHeaderBytes + 4 || !ReadAt(file, 0, &file_header, kFileHeaderBytes) ||
      !ReadAt(file, kFileHeaderBytes, &layout->header.biSize, 4)) {
    return Format("the file ends inside its headers");
  }
  const uint64_t info_bytes = layout->header.biSize;
  if (info_bytes == kCoreHeaderBytes) return Unsupported("an OS/2 BMP file");
  if (info_bytes < kInfoHeaderBytes) {
    return Format("an info header of " + std::to_string(info_bytes) + " bytes");
  }
  if (kFileHeaderBytes + info_bytes > file_bytes) {
    return Format("the info header of " + std::to_string(info_bytes) +
                  " bytes runs past the end of the file");
  }
  if (file_header.bfSize > file_bytes) {
    return Format("the file header gives a size of " + std::to_string(file_header.bfSize) +
                  " bytes, the file has " + std::to_string(file_bytes));
  }
  BITMAPINFOHEADER& header = layout->header;
  if (!ReadAt(file, kFileHeaderBytes, &header, kInfoHeaderBytes)) {
    return OutcomeMessage(KVTPNG32_READ_ERROR);
  }
  if (header.biCompression != BI_RGB) {
    return Unsupported("a compressed BMP file (compression " +
                       std::to_string(header.biCompression) + ")");
  }
  const uint32_t bits = header.biBitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
    return Unsupported("a BMP file of " + std::to_string(bits) + " bits per pixel");
  }
  if (header.biHeight < 0) return Unsupported("a top-down BMP file");
  if (header.biWidth < 1 || header.biHeight < 1 || header.biPlanes != 1) {
    return Format("an image of " + std::to_string(header.biWidth) + " x " +
                  std::to_string(header.biHeight) + " pixels in " +
                  std::to_string(header.biPlanes) + " planes");
  }

  // The file's own colour table: biClrUsed entries, or all 2^bits when it says 0.  At 24
  // bits a table is optional and the block has none.
  const uint32_t block_entries = bits <= 8 ? 1u << bits : 0;
  const uint64_t file_entries = header.biClrUsed ? header.biClrUsed : block_entries;
  if (bits <= 8 && file_entries > block_entries) {
    return Format("a colour table of " + std::to_string(file_entries) + " entries at " +
                  std::to_string(bits) + " bits per pixel");
  }
  layout->table_offset = kFileHeaderBytes + info_bytes;
  layout->table_entries = bits <= 8 ? static_cast<uint32_t>(file_entries) : 0;
  const uint64_t headers_end = layout->table_offset + 4 * file_entries;
  if (file_header.bfOffBits < headers_end) {
    return Format("the pixel offset " + std::to_string(file_header.bfOffBits) +
                  " lies inside the headers, which end at byte " + std::to_string(headers_end));
  }

  layout->rows_offset = file_header.bfOffBits;
  layout->rows_bytes =
      Stride(bits, static_cast<uint64_t>(header.biWidth)) * static_cast<uint64_t>(header.biHeight);
  if (layout->rows_offset > file_bytes || layout->rows_bytes > file_bytes - layout->rows_offset) {
    return Format(std::to_string(header.biWidth) + " x " + std::to_string(header.biHeight) +
                  " pixels need " + std::to_string(layout->rows_bytes) + " bytes from byte " +
                  std::to_string(layout->rows_offset) + ", the file has " +
                  std::to_string(file_bytes));
  }
  if (header.biSizeImage != 0 && (header.biSizeImage < layout->rows_bytes ||
                                  header.biSizeImage > file_bytes - layout->rows_offset)) {
    return Format("the image size field says " + std::to_string(header.biSizeImage) +
                  " bytes, the rows need " + std::to_string(layout->rows_bytes));
  }
  layout->block_bytes = kInfoHeaderBytes + 4 * uint64_t{block_entries} + layout->rows_bytes;
  if (layout->block_bytes > kLargestBlock) {
    return OutcomeMessage(KVTPNG32_MEMORY_ERROR, "the image needs a block of more than 4 GiB");
  }

  header.biSize = kInfoHeaderBytes;
  header.biSizeImage = static_cast<DWORD>(layout->rows_bytes);
  header.biClrUsed = block_entries;
  header.biClrImportant = 0;
  return "";
}

std::string FillBlock(FILE* file, const BmpLayout& layout, HGLOBAL block) {
  BlockLock lock(block);
  if (!lock.memory) return OutcomeMessage(KVTPNG32_MEMORY_ERROR);
  uint8_t* bytes = static_cast<uint8_t*>(lock.memory);
  std::memcpy(bytes, &layout.header, kInfoHeaderBytes);
  if (!ReadAt(file, layout.table_offset, bytes + kInfoHeaderBytes, 4 * layout.table_entries) ||
      !ReadAt(file, layout.rows_offset, bytes + kInfoHeaderBytes + 4 * layout.header.biClrUsed,
              layout.rows_bytes)) {
    return OutcomeMessage(KVTPNG32_READ_ERROR, "the file changed while it was read");
  }
  return "";
}

}  // namespace

std::string OutcomeMessage(uint16_t code, const std::string& detail) {
  std::string message = GetErrorText(code);
  if (!detail.empty()) message += ": " + detail;
  return message;
}

std::string LoadBmp(const std::string& path, HGLOBAL* block) {
  *block = nullptr;
  FILE* opened = nullptr;
  switch (OpenInputFile(path.c_str(), &opened)) {
    case InputOpen::opened:
      break;
    case InputOpen::cannot_open:
      return Errno(KVTPNG32_OPEN_ERROR, errno);
    case InputOpen::not_regular:
      return OutcomeMessage(KVTPNG32_OPEN_ERROR, "not a regular file");
  }
  File file(opened);
  struct stat status {};
  if (fstat(fileno(file.get()), &status) != 0) return Errno(KVTPNG32_READ_ERROR, errno);
  BmpLayout layout{};
  std::string failure = CheckBmp(file.get(), static_cast<uint64_t>(status.st_size), &layout);
  if (!failure.empty()) return failure;

  HGLOBAL made = GlobalAlloc(GHND, layout.block_bytes);
  if (!made) return OutcomeMessage(KVTPNG32_MEMORY_ERROR);
  failure = FillBlock(file.get(), layout, made);
  if (!failure.empty()) {
    GlobalFree(made);
    return failure;
  }
  *block = made;
  return "";
}

std::string SaveBmp(const std::string& path, HGLOBAL block) {
  BlockLock lock(block);
  if (!lock.memory) return OutcomeMessage(KVTPNG32_MEMORY_ERROR, "the block cannot be locked");
  const uint64_t block_bytes = GlobalSize(block);
  BITMAPINFOHEADER header{};
  if (block_bytes < kInfoHeaderBytes) return Format("a block shorter than its header");
  std::memcpy(&header, lock.memory, kInfoHeaderBytes);
  const uint64_t headers = uint64_t{header.biSize} + 4 * uint64_t{header.biClrUsed};
  const uint64_t rows = header.biWidth > 0 && header.biHeight > 0
                            ? Stride(header.biBitCount, static_cast<uint64_t>(header.biWidth)) *
                                  static_cast<uint64_t>(header.biHeight)
                            : UINT64_MAX;
  if (header.biSize < kInfoHeaderBytes || rows > block_bytes || headers > block_bytes - rows ||
      kFileHeaderBytes + headers + rows > kLargestBlock) {
    return Format("the block does not hold the rows its header describes");
  }

  BITMAPFILEHEADER file_header{};
  file_header.bfType = kBmpSignature;
  file_header.bfSize = static_cast<DWORD>(kFileHeaderBytes + headers + rows);
  file_header.bfOffBits = static_cast<DWORD>(kFileHeaderBytes + headers);

  SaveFile* save = nullptr;
  switch (OpenSaveFile(path.c_str(), &save)) {
    case SaveOpen::opened:
      break;
    case SaveOpen::out_of_memory:
      return OutcomeMessage(KVTPNG32_MEMORY_ERROR);
    default:
      return OutcomeMessage(KVTPNG32_CREATE_ERROR);
  }
  FILE* stream = SaveFileStream(save);
  const bool written = std::fwrite(&file_header, 1, kFileHeaderBytes, stream) == kFileHeaderBytes &&
                       std::fwrite(lock.memory, 1, headers + rows, stream) == headers + rows;
  if (!FinishSaveFile(save, written)) return OutcomeMessage(KVTPNG32_WRITE_ERROR);
  return "";
}

bool ReadIhdrChunk(const std::string& path, IhdrChunk* header) {
  static const uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                     0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  FILE* opened = nullptr;
  OpenInputFile(path.c_str(), &opened);
  File file(opened);
  uint8_t bytes[29];
  if (!file || std::fread(bytes, 1, sizeof bytes, file.get()) != sizeof bytes ||
      std::memcmp(bytes, kStart, sizeof kStart) != 0) {
    return false;
  }
  header->width = BigEndian32(bytes + 16);
  header->height = BigEndian32(bytes + 20);
  header->bit_depth = bytes[24];
  header->color_type = bytes[25];
  header->interlaced = bytes[28] != 0;
  return true;
}

KeptInput::~KeptInput() {
  if (fd >= 0) close(fd);
}

std::string KeepStandardInput(KeptInput* kept) {
  const char* folder = std::getenv("TMPDIR");
  if (!folder || !*folder) folder = "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    std::string name = std::string(folder) + "/kvtpng-stdin-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) {
    return Errno(KVTPNG32_READ_ERROR, errno) + " (no temporary file in " + folder +
           " for standard input)";
  }
  kept->fd = fd;
  kept->path = "/proc/self/fd/" + std::to_string(fd);
  uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return "";
    if (got < 0) {
      if (errno == EINTR && !CaughtStopSignal()) continue;
      return Errno(KVTPNG32_READ_ERROR, errno);
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = write(fd, buffer + put, static_cast<size_t>(got - put));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        return Errno(KVTPNG32_READ_ERROR, errno) + " (keeping standard input in " + folder + ")";
      }
      put += wrote;
    }
  }
}

const char* PngColorTypeName(uint8_t color_type) {
  switch (color_type) {
    case 0:
      return "greyscale";
    case 2:
      return "truecolour";
    case 3:
      return "indexed-colour";
    case 4:
      return "greyscale with alpha";
    case 6:
      return "truecolour with alpha";
    default:
      return "unknown";
  }
}

}  // namespace kvt::tool
