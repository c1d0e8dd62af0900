// info, read and write: one file at a time, through the module's exports.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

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

// Checks made before any file is touched.
std::optional<Failure> CheckNames(const std::string& in, const std::string& out,
                                  Direction direction) {
  if (in.empty()) return Failure{in, OutcomeMessage(KVTPNG32_OPEN_ERROR, OpenFailureReason(in))};
  if (out.empty()) {
    return Failure{out, OutcomeMessage(KVTPNG32_CREATE_ERROR, CreateFailureReason(out))};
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
int RunOne(const std::string& in, const std::string& out, Direction direction) {
  std::optional<Failure> failure = CheckNames(in, out, direction);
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

// The message for a PNG file that the module turned down with `*code`.  The query reports
// every failure after the open as a memory error, a damaged file included; libpng's own
// fault, where it names one, shows which it was, and *code becomes what the message says.
std::string ExplainPngFailure(const std::string& path, Operation operation, uint16_t* code) {
  if (*code == KVTPNG32_OPEN_ERROR) return OutcomeMessage(*code, OpenFailureReason(path));
  const bool query = operation == Operation::query;
  if (*code == KVTPNG32_FORMAT_ERROR || (query && *code == KVTPNG32_MEMORY_ERROR)) {
    const std::string fault = PngFault(path, query ? PngScope::header : PngScope::whole);
    if (!fault.empty()) {
      *code = KVTPNG32_FORMAT_ERROR;
      return OutcomeMessage(*code, fault);
    }
  }
  IhdrChunk ihdr{};
  if (*code == KVTPNG32_MEMORY_ERROR && ReadIhdrChunk(path, &ihdr) &&
      (ihdr.width > kLargestDibSide || ihdr.height > kLargestDibSide)) {
    return OutcomeMessage(*code, std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                                     " pixels; a DIB has at most 65,535 in each direction");
  }
  return OutcomeMessage(*code);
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
  if (!block) return Failure{path, ExplainPngFailure(path, Operation::query, code)};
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
    return Failure{in, ExplainPngFailure(in, Operation::read, &code)};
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
  if (!failure.empty()) return Failure{in, failure};
  FifoOutput fifo;
  std::string target;
  if (std::optional<Failure> refused = OpenFifoOutput(out, &fifo, &target)) {
    GlobalFree(block);
    return refused;
  }
  const WORD written = PNGWriteGraphicFile(target.c_str(), block);
  const uint16_t code = PNGGetLastError();
  GlobalFree(block);
  if (!written) {
    const std::string reason = code == KVTPNG32_CREATE_ERROR ? CreateFailureReason(out) : "";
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

int RunRead(const std::string& in, const std::string& out) {
  return RunOne(in, out, Direction::png_to_bmp);
}

int RunWrite(const std::string& in, const std::string& out) {
  return RunOne(in, out, Direction::bmp_to_png);
}

}  // namespace kvt::tool
