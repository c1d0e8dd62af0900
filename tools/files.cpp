/*
 * Saves a DIB block as a BMP file, reads the IHDR chunk of a PNG file, and copies standard input
 * into a nameless temporary file that can be read like any other. Functions that can fail with a
 * reason return it as text, with an empty string for success, and build it from an outcome code
 * plus a detail. After a failed save the detail comes from looking at the path again, followed by
 * a note on any kept copy of the old contents. The copy of standard input waits for data before
 * each read, so that a stop signal can end it.
 */
#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "error_text.h"
#include "explain.h"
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
// The size field of a BMP file header has 32 bits, so no larger file can be described.
constexpr uint64_t kLargestBlock = UINT32_MAX;

// unique_ptr doesn't call its deleter on a null pointer, so a failed open needs no check here.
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

// Bytes in a row, padded to a multiple of four: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 =
// 3 words, 12 bytes.
uint64_t Stride(uint64_t bit_count, uint64_t width) {
  return (bit_count * width + 31) / 32 * 4;
}

// PNG stores its numbers big-endian.
uint32_t BigEndian32(const uint8_t* p) {
  // Each byte is widened first; as a plain int, a top byte of 0x80 or more would be shifted into
  // the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

std::string OutcomeMessage(uint16_t code, const std::string& detail) {
  std::string message = GetErrorText(code);
  // An empty detail adds no colon, so callers can pass on a reason function's "" unchecked.
  if (!detail.empty()) message += ": " + detail;
  return message;
}

std::string KeptCopyNote(const std::string& path, uint16_t code) {
  if (code != KVTPNG32_CREATE_ERROR && code != KVTPNG32_WRITE_ERROR) return "";
  char* kept = KeptCopyOf(path.c_str());
  if (!kept) return "";
  const std::string note = std::string("; its old contents are kept in ") + kept;
  // The name belongs to the caller and is freed only after the note has copied it.
  std::free(kept);
  return note;
}

std::string SaveBmp(const std::string& path, HGLOBAL block) {
  BlockLock lock(block);
  if (!lock.memory) return OutcomeMessage(KVTPNG32_MEMORY_ERROR, "the block cannot be locked");
  const uint64_t block_bytes = GlobalSize(block);
  BITMAPINFOHEADER header{};
  if (block_bytes < kInfoHeaderBytes) return Format("a block shorter than its header");
  std::memcpy(&header, lock.memory, kInfoHeaderBytes);
  const uint64_t headers = uint64_t{header.biSize} + 4 * uint64_t{header.biClrUsed};
  // A width or height of zero or less gets the largest value, which the check below turns down.
  const uint64_t rows = header.biWidth > 0 && header.biHeight > 0
                            ? Stride(header.biBitCount, static_cast<uint64_t>(header.biWidth)) *
                                  static_cast<uint64_t>(header.biHeight)
                            : UINT64_MAX;
  // Order matters: `rows` is compared first, so that `block_bytes - rows` cannot wrap below zero.
  // A block longer than its contents passes, and its tail is not written.
  if (header.biSize < kInfoHeaderBytes || rows > block_bytes || headers > block_bytes - rows ||
      kFileHeaderBytes + headers + rows > kLargestBlock) {
    return Format("the block does not hold the rows its header describes");
  }

  // For 3 by 2 pixels of 24 bits with a 40-byte header and no colours, the rows take 24 bytes,
  // bfOffBits is 54 and bfSize 78.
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
      return OutcomeMessage(KVTPNG32_CREATE_ERROR, CreateFailureReason(path)) +
             KeptCopyNote(path, KVTPNG32_CREATE_ERROR);
  }
  FILE* stream = SaveFileStream(save);
  const bool written = std::fwrite(&file_header, 1, kFileHeaderBytes, stream) == kFileHeaderBytes &&
                       std::fwrite(lock.memory, 1, headers + rows, stream) == headers + rows;
  // Called after a short write too, with `written` false, since the save has to be ended either
  // way.
  if (!FinishSaveFile(save, written)) {
    const uint64_t bytes = file_header.bfSize;
    return OutcomeMessage(KVTPNG32_WRITE_ERROR,
                          WriteFailureReason(path, [bytes] { return bytes; })) +
           KeptCopyNote(path, KVTPNG32_WRITE_ERROR);
  }
  return "";
}

bool ReadIhdrChunk(const std::string& path, IhdrChunk* header) {
  static const uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                     0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  FILE* opened = nullptr;
  OpenInputFile(path.c_str(), &opened);
  File file(opened);
  uint8_t bytes[29];
  // 29 bytes are the signature (8), the chunk's length and type (8) and its 13 data bytes. The CRC
  // is not read, and `header` stays untouched on failure.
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

namespace {

// Waits until standard input has something to read (or its end).  A stop signal restarts a
// read it interrupts, so a wait for a terminal or a pipe that must give up on one happens
// here instead: ppoll lets the signal in only while it waits, so none slips in between
// the look at CaughtStopSignal and the wait.  False, with errno set, when it gave up.
bool WaitForInput() {
  const sigset_t open_mask = BlockStopSignals();
  int ready = -1;
  // Stands when a stop signal was caught before the first wait and the loop never runs.
  int error = EINTR;
  while (!CaughtStopSignal()) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    ready = ppoll(&input, 1, nullptr, &open_mask);
    error = errno;
    if (ready >= 0 || error != EINTR) break;
  }
  RestoreSignalMask(open_mask);
  // Set last, because restoring the mask may change errno.
  errno = error;
  return ready > 0;
}

}  // namespace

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
    // mkostemp fills in the X's in place; unlinking at once leaves the descriptor as the file's
    // only hold.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) {
    return Errno(KVTPNG32_READ_ERROR, errno) + " (no temporary file in " + folder +
           " for standard input)";
  }
  // Handed over before the copying starts, so that the destructor closes the file on every later
  // return.
  kept->fd = fd;
  // Opening this name on Linux gives a new file position, so a reader starts at byte 0 although
  // `fd` stands at the end.
  kept->path = "/proc/self/fd/" + std::to_string(fd);
  uint8_t buffer[1 << 16];
  for (;;) {
    if (!WaitForInput()) return Errno(KVTPNG32_READ_ERROR, errno);
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return "";
    if (got < 0) {
      if (errno == EINTR && !CaughtStopSignal()) continue;
      return Errno(KVTPNG32_READ_ERROR, errno);
    }
    // A write may take only part: if 40000 of 65536 bytes go out, the next one starts at 40000
    // with 25536 left.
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
  // The values add up flags: 1 palette, 2 colour, 4 alpha, so 6 is colour with alpha. PNG does not
  // define 1 or 5.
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
