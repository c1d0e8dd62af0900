// kvtpng: PNG files to BMP files and back, and what a PNG file holds, through the
// kvtpng32 module.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "files.h"
#include "kvtpng32.h"
#include "thread_count.h"
#include "usage.h"

namespace {

using namespace kvt::tool;

std::string VersionText() {
  const unsigned module = PNGGetLibraryVersion();
  return "kvtpng " KVTPNG32_VERSION " (kvtpng32 module version " + std::to_string(module >> 8) +
         "." + std::to_string(module & 0xFF) + ")";
}

// A standard descriptor that is closed would be taken by the next file the tool or the
// module opens, and what is printed would land in that file.  Each closed one is held by
// /dev/null opened the other way round, so that using it still fails as on a closed
// descriptor, and closed on exec, so that a child would find it closed too.
void HoldClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) {
      dup3(held, fd, O_CLOEXEC);
      close(held);
    }
  }
}

// What never reached standard output (a full device, a closed descriptor) is a failure
// like any other.
int CheckStandardOutput(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "kvtpng: standard output: %s\n",
               OutcomeMessage(KVTPNG32_WRITE_ERROR, flushed ? "" : std::strerror(error)).c_str());
  return status == kUsageError ? status : kSomeFailed;
}

int Run(int argc, char** argv) {
  CLI::App app{"Converts PNG files to BMP files and back, and reports what PNG files hold.",
               "kvtpng"};
  app.set_version_flag("--version", VersionText());
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 when every file succeeded (or was skipped by -n), 1 when any failed, 2 for a "
      "usage error.");

  std::vector<std::string> info_files;
  bool json = false;
  CLI::App* info = app.add_subcommand("info",
                                      "Print the size, bit count, colour table and PNG "
                                      "colour type of each PNG file, one line each.");
  info->add_option("FILE", info_files, "PNG files (- for standard input)")->required();
  info->add_flag("--json", json, "one JSON object per file and line instead");

  // An output's name that says another format (out.png for BMP data) is refused without -f.
  constexpr char kForceHelp[] =
      "write the output even when its name's extension says another format";
  std::string read_in, read_out;
  bool read_force = false;
  CLI::App* read = app.add_subcommand("read", "Decode a PNG file and save it as a BMP file.");
  read->add_option("IN.png", read_in, "the PNG file (- for standard input)")->required();
  read->add_option("OUT.bmp", read_out, "the BMP file to create or replace (- for standard output)")
      ->required();
  read->add_flag("-f,--force", read_force, kForceHelp);

  std::string write_in, write_out;
  bool write_force = false;
  CLI::App* write = app.add_subcommand(
      "write", "Write a BMP file as a PNG file (indexed stays indexed, deeper becomes 24 bits).");
  write->add_option("IN.bmp", write_in, "the BMP file (- for standard input)")->required();
  write
      ->add_option("OUT.png", write_out,
                   "the PNG file to create or replace (- for standard output)")
      ->required();
  write->add_flag("-f,--force", write_force, kForceHelp);

  ConvertOptions convert_options{{}, "", kvt::ProcessorCount(), false, false};
  CLI::App* convert = app.add_subcommand(
      "convert",
      "Convert each .png file to .bmp and each .bmp file to .png, several at a time; a closing "
      "line on stderr counts the files converted, skipped and failed.");
  convert->add_option("FILE", convert_options.files, "PNG and BMP files")->required();
  convert
      ->add_option("-o,--output-dir", convert_options.output_dir,
                   "folder for the outputs (default: beside each input)")
      ->check(ExistingFolder());
  convert
      ->add_option("-j,--jobs", convert_options.jobs,
                   "files converted at a time (default: the number of processors, " +
                       std::to_string(kvt::ProcessorCount()) + " here)")
      ->check(WholeNumber(1, 4096));
  convert->add_flag("-n,--no-clobber", convert_options.no_clobber,
                    "leave outputs that exist as they are, and count their inputs as skipped");
  convert->add_flag("-q,--quiet", convert_options.quiet,
                    "no progress bar (the closing line stays)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    const std::string problem = UsageProblem(app, argc, argv);
    std::fprintf(stderr, "kvtpng: %s\nRun 'kvtpng --help' or 'kvtpng COMMAND --help'.\n",
                 problem.empty() ? e.what() : problem.c_str());
    return kUsageError;
  }

  if (info->parsed()) return RunInfo(info_files, json);
  if (read->parsed()) return RunRead(read_in, read_out, read_force);
  if (write->parsed()) return RunWrite(write_in, write_out, write_force);
  return RunConvert(convert_options);
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  return CheckStandardOutput(Run(argc, argv));
}
