// info, read and write: one file at a time, through the module's exports.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bmp_read.h"
#include "files.h"
#include "kvtpng32.h"
#include "stop_signals.h"

namespace kvt::tool {
namespace {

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

// One file from `in` to `out` ("-" for standard input and output).  A stop signal lets the
// file end first; then the process ends by it.
int RunOne(const std::string& in, const std::string& out,
           std::optional<Failure> (*convert)(const std::string&, const std::string&)) {
  CatchStopSignals();
  KeptInput kept;
  std::string in_path;
  const std::string out_path = OutputPath(out);
  std::optional<Failure> failure = InputPath(in, &kept, &in_path);
  if (!failure) failure = convert(in_path, out_path);
  if (failure) {
    if (failure->file == in_path) failure->file = in;
    if (failure->file == out_path) failure->file = out;
    Report(*failure);
  }
  if (const int stop = CaughtStopSignal()) EndBySignal(stop);
  return failure ? kSomeFailed : kSuccess;
}

// What the information query and the file's IHDR say about one PNG file.
struct PngFacts {
  BITMAPINFOHEADER dib;
  IhdrChunk ihdr;
};

// Who is to blame for a failed write: the output for a file that cannot be made or
// written, the input for a block the module refuses.
const std::string& WriteFailureFile(uint16_t code, const std::string& in, const std::string& out) {
  return code == KVTPNG32_CREATE_ERROR || code == KVTPNG32_WRITE_ERROR ? out : in;
}

std::optional<Failure> QueryPng(const std::string& path, PngFacts* facts, uint16_t* code) {
  HGLOBAL block = PNGGetFileInformation(path.c_str());
  *code = PNGGetLastError();
  const bool has_ihdr = ReadIhdrChunk(path, &facts->ihdr);
  if (!block) {
    // The query reports every failure after the open as a memory error, a file that is
    // not PNG at all included; such a file is called what it is.
    if (*code == KVTPNG32_MEMORY_ERROR && !has_ihdr) *code = KVTPNG32_FORMAT_ERROR;
    return Failure{path, OutcomeMessage(*code)};
  }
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

void PrintInfoLine(const std::string& path, const PngFacts& facts) {
  std::printf("%s: %d x %d, %u %s per pixel, %u colour-table entries; PNG %s, bit depth %u%s\n",
              path.c_str(), facts.dib.biWidth, facts.dib.biHeight, facts.dib.biBitCount,
              facts.dib.biBitCount == 1 ? "bit" : "bits", facts.dib.biClrUsed,
              PngColorTypeName(facts.ihdr.color_type), facts.ihdr.bit_depth,
              facts.ihdr.interlaced ? ", interlaced" : "");
}

nlohmann::ordered_json InfoJson(const std::string& path, const PngFacts& facts) {
  return {{"file", path},
          {"width", facts.dib.biWidth},
          {"height", facts.dib.biHeight},
          {"bit_count", facts.dib.biBitCount},
          {"color_table_entries", facts.dib.biClrUsed},
          {"png",
           {{"color_type", facts.ihdr.color_type},
            {"color_type_name", PngColorTypeName(facts.ihdr.color_type)},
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
  std::fprintf(stderr, "kvtpng: %s: %s\n", failure.file.c_str(), failure.message.c_str());
}

void Report(const Failure& failure) {
  std::lock_guard<std::mutex> hold(StderrLock());
  PrintFailure(failure);
}

std::optional<Failure> PngToBmp(const std::string& in, const std::string& out) {
  HGLOBAL block = PNGReadGraphicFile(in.c_str());
  if (!block) return Failure{in, OutcomeMessage(PNGGetLastError())};
  std::string failure = SaveBmp(out, block);
  GlobalFree(block);
  if (!failure.empty()) return Failure{out, failure};
  return std::nullopt;
}

std::optional<Failure> BmpToPng(const std::string& in, const std::string& out) {
  HGLOBAL block = nullptr;
  std::string failure = LoadBmp(in, &block);
  if (!failure.empty()) return Failure{in, failure};
  const WORD written = PNGWriteGraphicFile(out.c_str(), block);
  const uint16_t code = PNGGetLastError();
  GlobalFree(block);
  if (!written) return Failure{WriteFailureFile(code, in, out), OutcomeMessage(code)};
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
  return RunOne(in, out, PngToBmp);
}

int RunWrite(const std::string& in, const std::string& out) {
  return RunOne(in, out, BmpToPng);
}

}  // namespace kvt::tool
