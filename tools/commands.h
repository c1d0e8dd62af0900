// commands.h: the kvtpng tool's commands.  Each returns the process exit status: 0 when
// every file succeeded, 1 when any failed (the others are still done).
#ifndef KVTPNG32_TOOLS_COMMANDS_H
#define KVTPNG32_TOOLS_COMMANDS_H

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvt::tool {

constexpr int kSuccess = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsageError = 2;

// A file that could not be done, and why ("<outcome text>[: detail]").
struct Failure {
  std::string file;
  std::string message;
  // The message goes on from the file's name as a sentence ("x.bmp is a BMP file; ..."),
  // with no colon between.
  bool sentence = false;
};

// Held by whoever writes to stderr, so that messages from several threads and the
// progress bar do not interleave.
std::mutex& StderrLock();

// Prints "kvtpng: FILE: MESSAGE" on stderr; Report takes StderrLock, PrintFailure expects
// the caller to hold it.
void Report(const Failure& failure);
void PrintFailure(const Failure& failure);

std::optional<Failure> PngToBmp(const std::string& in, const std::string& out);
std::optional<Failure> BmpToPng(const std::string& in, const std::string& out);

// A file of a format the tool does not read (JPEG, GIF, TIFF, WebP), by its first bytes:
// "x.jpg is a JPEG file; kvtpng reads PNG and BMP".
std::optional<Failure> ForeignFormat(const std::string& path);

int RunInfo(const std::vector<std::string>& files, bool json);
// `force`: the output's name may say another format than the one written.
int RunRead(const std::string& in, const std::string& out, bool force);
int RunWrite(const std::string& in, const std::string& out, bool force);

struct ConvertOptions {
  std::vector<std::string> files;
  std::string output_dir;  // empty: each output beside its input
  unsigned jobs;
  bool quiet;
  bool no_clobber;  // an output that exists is left as it is, and its input skipped
};
int RunConvert(const ConvertOptions& options);

}  // namespace kvt::tool

#endif
