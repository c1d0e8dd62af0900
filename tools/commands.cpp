// info, read and write: one file at a time, through the module's exports.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "bmp_read.h"
#include "explain.h"
#include "files.h"
#include "kvtpng32.h"
#include "stop_signals.h"

namespace kvt::tool {
namespace {

enum class Direction { png_to_bmp, bmp_to_png };

// The name by which the user means standard input or standard output.
constexpr char kStandardStream[] = "-";

// Where the file the user calls `name` is read from: for "-", standard input kept in a
// temporary file.
std::optional<Failure> InputPath(const std::string& name, KeptInput* kept, std::string* path) {
  *path = name;
  if (name != kStandardStream) return std::nullopt;
  const std::string failure = KeepStandardInput(kept);
  if (!failure.empty()) return Failure{name, failure};
  *path = kept->path;
  return std::nullopt;
}

std::string OutputPath(const std::string& name) {
  return name == kStandardStream ? kStandardOutput : name;
}

// What the user plainly meant to do with another command: `read` of a BMP file, `write` of
// a PNG file.  Either would fail anyway: a PNG file starts with its signature, a BMP file
// with "BM".
std::optional<Failure> SwappedCommand(const std::string& in, const std::string& path,
                                      Direction direction) {
  const FileKind kind = SniffFile(path);
  if (direction == Direction::png_to_bmp && kind == FileKind::bmp) {
    return Failure{in, "is a BMP file; `kvtpng write` makes PNG from BMP", true};
  }
  if (direction == Direction::bmp_to_png && kind == FileKind::png) {
    return Failure{in, "is a PNG file; `kvtpng read` makes BMP from PNG", true};
  }
  return std::nullopt;
}

// The format that the extension of an output's name stands for: "PNG", "BMP", another
// common image format's name, or "" for any other extension or none.
std::string FormatOfName(const std::string& name) {
  std::string extension = std::filesystem::path(name).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<const char*, const char*> kFormats[] = {
      {".png", "PNG"}, {".bmp", "BMP"},  {".dib", "BMP"},   {".jpg", "JPEG"}, {".jpeg", "JPEG"},
      {".gif", "GIF"}, {".tif", "TIFF"}, {".tiff", "TIFF"}, {".webp", "WebP"}};
  for (const auto& [known, format] : kFormats) {
    if (extension == known) return format;
  }
  return "";
}

// An output named for a format other than the one written: PNG data under a .bmp name
// would be taken for a damaged BMP file by whatever opens it next.
std::optional<Failure> CheckOutputName(const std::string& out, Direction direction) {
  const std::string named = FormatOfName(out);
  const bool to_bmp = direction == Direction::png_to_bmp;
  const std::string made = to_bmp ? "BMP" : "PNG";
  if (named.empty() || named == made) return std::nullopt;
  const std::string maker = named == "PNG"   ? "`kvtpng write` makes PNG"
                            : named == "BMP" ? "`kvtpng read` makes BMP"
                                             : "kvtpng makes no " + named + " files";
  return Failure{out, "the name says " + named + ", but `kvtpng " + (to_bmp ? "read" : "write") +
                          "` makes " + made + "; " + maker + " (-f: write it all the same)"};
}

// Checks made before any file is touched.
std::optional<Failure> CheckNames(const std::string& in, const std::string& out,
                                  Direction direction, bool force) {
  if (in.empty()) return Failure{in, OutcomeMessage(KVTPNG32_OPEN_ERROR, OpenFailureReason(in))};
  if (out.empty()) {
    return Failure{out, OutcomeMessage(KVTPNG32_CREATE_ERROR, CreateFailureReason(out))};
  }
  if (!force) {
    if (std::optional<Failure> misnamed = CheckOutputName(out, direction)) return misnamed;
  }
  // As gzip does: image data on a terminal is of no use to anyone and may upset it.
  if (out == kStandardStream && isatty(STDOUT_FILENO)) {
    return Failure{out, std::string("not writing ") +
                            (direction == Direction::png_to_bmp ? "BMP" : "PNG") +
                            " data to a terminal; redirect standard output or name a file"};
  }
  return std::nullopt;
}

// One file from `in` to `out` ("-" for standard input and output).  A stop signal lets the
// file end first; then the process ends by it.
int RunOne(const std::string& in, const std::string& out, Direction direction, bool force) {
  std::optional<Failure> failure = CheckNames(in, out, direction, force);
  if (failure) {
    Report(*failure);
    return kSomeFailed;
  }
  DescribeStopWork(out == kStandardStream ? "standard output" : out, false);
  const std::string out_path = OutputPath(out);
  static const std::vector<std::string> outputs{out_path};
  GuardOutputs(&outputs);
  CatchStopSignals();
  KeptInput kept;
  std::string in_path;
  failure = InputPath(in, &kept, &in_path);
  if (!failure) failure = SwappedCommand(in, in_path, direction);
  if (!failure) {
    failure = direction == Direction::png_to_bmp ? PngToBmp(in_path, out_path)
                                                 : BmpToPng(in_path, out_path);
  }
  if (failure) {
    if (failure->file == in_path) failure->file = in;
    if (failure->file == out_path) failure->file = out;
    Report(*failure);
  }
  if (const int stop = CaughtStopSignal()) EndBySignal(stop);
  return failure ? kSomeFailed : kSuccess;
}

// The module's limit on a block's width and height.
constexpr uint32_t kLargestDibSide = 65535;

enum class Operation { query, read };

// What the information query and the file's IHDR say about one PNG file.
struct PngFacts {
  BITMAPINFOHEADER dib;
  IhdrChunk ihdr;
};

// An output that is a FIFO, opened by the tool itself.  The save's own open of a FIFO waits
// for a reader in one blocking call, which a stop signal (restarting what it interrupts)
// could no longer cut short.  So the tool waits for the reader in steps: an open that does
// not block, tried again until a reader comes or a stop signal does; the save then writes
// through the descriptor by its name.
struct FifoOutput {
  FifoOutput() = default;
  FifoOutput(const FifoOutput&) = delete;
  FifoOutput& operator=(const FifoOutput&) = delete;
  ~FifoOutput() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
};

// `*target` becomes the name to save `out` to: `out` itself unless it is a FIFO by name.  A
// pipe that one of the tool's descriptors holds (standard output) has its reader already,
// or never will; it is written through that descriptor as it stands.
std::optional<Failure> OpenFifoOutput(const std::string& out, FifoOutput* fifo,
                                      std::string* target) {
  *target = out;
  struct stat info {};
  if (NamedDescriptor(out) >= 0 || stat(out.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
    return std::nullopt;
  }
  constexpr timespec kPause{0, 20'000'000};
  for (;;) {
    const int fd = open(out.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      fifo->fd = fd;
      // No longer a FIFO: the save handles whatever it is now.
      if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
      // Written as any FIFO is written: waiting while the reader is behind.
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) break;
      *target = "/proc/self/fd/" + std::to_string(fd);
      return std::nullopt;
    }
    if (errno != ENXIO && errno != EINTR) break;  // ENXIO: no reader yet
    if (CaughtStopSignal()) {
      return Failure{
          out, OutcomeMessage(KVTPNG32_CREATE_ERROR, "no reader came before the stop signal")};
    }
    nanosleep(&kPause, nullptr);
  }
  return Failure{out, OutcomeMessage(KVTPNG32_CREATE_ERROR, std::strerror(errno))};
}

// Why the PNG file `path` was turned down by the module with `*code`.  The query reports
// every failure after the open as a memory error, a damaged file included; a file of
// another format, or libpng's own fault where it names one, shows which it was, and *code
// becomes what the message says.
Failure ExplainPngFailure(const std::string& path, Operation operation, uint16_t* code) {
  if (*code == KVTPNG32_OPEN_ERROR) return {path, OutcomeMessage(*code, OpenFailureReason(path))};
  const bool query = operation == Operation::query;
  if (*code == KVTPNG32_FORMAT_ERROR || (query && *code == KVTPNG32_MEMORY_ERROR)) {
    std::optional<Failure> foreign = ForeignFormat(path);
    const std::string fault =
        foreign ? "" : PngFault(path, query ? PngScope::header : PngScope::whole);
    if (foreign || !fault.empty()) *code = KVTPNG32_FORMAT_ERROR;
    if (foreign) return *foreign;
    if (!fault.empty()) return {path, OutcomeMessage(*code, fault)};
  }
  IhdrChunk ihdr{};
  if (*code == KVTPNG32_MEMORY_ERROR && ReadIhdrChunk(path, &ihdr) &&
      (ihdr.width > kLargestDibSide || ihdr.height > kLargestDibSide)) {
    return {path,
            OutcomeMessage(*code, std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                                      " pixels; a DIB has at most 65,535 in each direction")};
  }
  return {path, OutcomeMessage(*code)};
}

// The size of the PNG file the module makes of `block`, found by writing it once more into
// a pipe that a thread of its own drains and counts (no file, so no file size limit and no
// room on a disk); 0 when that fails.
uint64_t PngBytes(HGLOBAL block) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return 0;
  uint64_t counted = 0;
  std::thread counter;
  try {
    counter = std::thread([&counted, from = ends[0]] {
      char buffer[1 << 16];
      for (;;) {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got > 0) counted += static_cast<uint64_t>(got);
        if (got == 0 || (got < 0 && errno != EINTR)) return;
      }
    });
  } catch (const std::system_error&) {
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  const std::string name = "/proc/self/fd/" + std::to_string(ends[1]);
  const bool written = PNGWriteGraphicFile(name.c_str(), block) != 0;
  close(ends[1]);
  counter.join();
  close(ends[0]);
  return written ? counted : 0;
}

// Who is to blame for a failed write: the output for a file that cannot be made or
// written, the input for a block the module refuses.
const std::string& WriteFailureFile(uint16_t code, const std::string& in, const std::string& out) {
  return code == KVTPNG32_CREATE_ERROR || code == KVTPNG32_WRITE_ERROR ? out : in;
}

std::optional<Failure> QueryPng(const std::string& path, PngFacts* facts, uint16_t* code) {
  HGLOBAL block = PNGGetFileInformation(path.c_str());
  *code = PNGGetLastError();
  const bool has_ihdr = ReadIhdrChunk(path, &facts->ihdr);
  if (!block) return ExplainPngFailure(path, Operation::query, code);
  const void* header = GlobalLock(block);
  if (header) {
    std::memcpy(&facts->dib, header, sizeof facts->dib);
    GlobalUnlock(block);
  }
  GlobalFree(block);
  if (!header) {
    *code = KVTPNG32_MEMORY_ERROR;
    return Failure{path, OutcomeMessage(*code)};
  }
  if (!has_ihdr) {
    *code = KVTPNG32_FORMAT_ERROR;
    return Failure{path, OutcomeMessage(*code, "no IHDR chunk at the start")};
  }
  return std::nullopt;
}

// What the DIB (as the query gives it) holds, then what the PNG file says.
void PrintInfoLine(const std::string& path, const PngFacts& facts) {
  std::printf("%s: DIB %d x %d, %u %s per pixel, %u colour-table entries; PNG %s, bit depth %u%s\n",
              path.c_str(), facts.dib.biWidth, facts.dib.biHeight, facts.dib.biBitCount,
              facts.dib.biBitCount == 1 ? "bit" : "bits", facts.dib.biClrUsed,
              PngColorTypeName(facts.ihdr.color_type), facts.ihdr.bit_depth,
              facts.ihdr.interlaced ? ", interlaced" : "");
}

nlohmann::ordered_json InfoJson(const std::string& path, const PngFacts& facts) {
  // The keys spell as the text does ("colour"), in lower case with underscores.
  return {{"file", path},
          {"dib",
           {{"width", facts.dib.biWidth},
            {"height", facts.dib.biHeight},
            {"bit_count", facts.dib.biBitCount},
            {"colour_table_entries", facts.dib.biClrUsed}}},
          {"png",
           {{"colour_type", facts.ihdr.color_type},
            {"colour_type_name", PngColorTypeName(facts.ihdr.color_type)},
            {"bit_depth", facts.ihdr.bit_depth},
            {"interlaced", facts.ihdr.interlaced}}}};
}

// One line of JSON.  File names need not be UTF-8; bytes that are not become U+FFFD
// rather than failing the whole listing.
void PrintJson(const nlohmann::ordered_json& object) {
  const std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
}

}  // namespace

std::optional<Failure> ForeignFormat(const std::string& path) {
  const FileKind kind = SniffFile(path);
  if (kind == FileKind::other || kind == FileKind::png || kind == FileKind::bmp) {
    return std::nullopt;
  }
  return Failure{
      path, std::string("is a ") + FileKindName(kind) + " file; kvtpng reads PNG and BMP", true};
}

std::mutex& StderrLock() {
  static std::mutex lock;
  return lock;
}

void PrintFailure(const Failure& failure) {
  // An empty name would vanish from the line.
  const char* file = failure.file.empty() ? "''" : failure.file.c_str();
  std::fprintf(stderr, failure.sentence ? "kvtpng: %s %s\n" : "kvtpng: %s: %s\n", file,
               failure.message.c_str());
}

void Report(const Failure& failure) {
  std::lock_guard<std::mutex> hold(StderrLock());
  PrintFailure(failure);
}

std::optional<Failure> PngToBmp(const std::string& in, const std::string& out) {
  HGLOBAL block = PNGReadGraphicFile(in.c_str());
  if (!block) {
    uint16_t code = PNGGetLastError();
    return ExplainPngFailure(in, Operation::read, &code);
  }
  FifoOutput fifo;
  std::string target;
  std::optional<Failure> refused = OpenFifoOutput(out, &fifo, &target);
  std::string failure = refused ? "" : SaveBmp(target, block);
  GlobalFree(block);
  if (refused) return refused;
  if (!failure.empty()) return Failure{out, failure};
  return std::nullopt;
}

std::optional<Failure> BmpToPng(const std::string& in, const std::string& out) {
  HGLOBAL block = nullptr;
  std::string failure = LoadBmp(in, &block);
  if (!failure.empty()) {
    std::optional<Failure> foreign = ForeignFormat(in);
    return foreign ? *foreign : Failure{in, failure};
  }
  FifoOutput fifo;
  std::string target;
  if (std::optional<Failure> refused = OpenFifoOutput(out, &fifo, &target)) {
    GlobalFree(block);
    return refused;
  }
  const WORD written = PNGWriteGraphicFile(target.c_str(), block);
  const uint16_t code = PNGGetLastError();
  std::string reason;
  if (!written && code == KVTPNG32_CREATE_ERROR) reason = CreateFailureReason(out);
  if (!written && code == KVTPNG32_WRITE_ERROR) {
    reason = WriteFailureReason(target, [block] { return PngBytes(block); });
  }
  GlobalFree(block);
  if (!written) {
    return Failure{WriteFailureFile(code, in, out),
                   OutcomeMessage(code, reason) + KeptCopyNote(target, code)};
  }
  return std::nullopt;
}

int RunInfo(const std::vector<std::string>& files, bool json) {
  int status = kSuccess;
  for (const std::string& name : files) {
    PngFacts facts{};
    uint16_t code = KVTPNG32_READ_ERROR;
    KeptInput kept;
    std::string path;
    std::optional<Failure> failure = InputPath(name, &kept, &path);
    if (!failure) failure = QueryPng(path, &facts, &code);
    if (failure) {
      failure->file = name;
      status = kSomeFailed;
      std::fflush(stdout);
      Report(*failure);
      if (json) {
        nlohmann::ordered_json error = {{"file", name},
                                        {"error", {{"code", code}, {"text", failure->message}}}};
        PrintJson(error);
      }
      continue;
    }
    if (json) {
      PrintJson(InfoJson(name, facts));
    } else {
      PrintInfoLine(name, facts);
    }
  }
  return status;
}

int RunRead(const std::string& in, const std::string& out, bool force) {
  return RunOne(in, out, Direction::png_to_bmp, force);
}

int RunWrite(const std::string& in, const std::string& out, bool force) {
  return RunOne(in, out, Direction::bmp_to_png, force);
}

}  // namespace kvt::tool
