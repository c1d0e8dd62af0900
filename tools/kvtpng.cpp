// kvtpng: PNG files to BMP files and back, and what a PNG file holds, through the
// kvtpng32 module.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "kvtpng32.h"

namespace {

using namespace kvt::tool;

std::string VersionText() {
  const unsigned module = PNGGetLibraryVersion();
  return "kvtpng " KVTPNG32_VERSION " (kvtpng32 module version " + std::to_string(module >> 8) +
         "." + std::to_string(module & 0xFF) + ")";
}

unsigned CoreCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Converts PNG files to BMP files and back, and reports what PNG files hold.",
               "kvtpng"};
  app.set_version_flag("--version", VersionText());
  app.require_subcommand(1);
  app.footer("Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error.");

  std::vector<std::string> info_files;
  bool json = false;
  CLI::App* info = app.add_subcommand("info",
                                      "Print the size, bit count, colour table and PNG "
                                      "colour type of each PNG file, one line each.");
  info->add_option("FILE", info_files, "PNG files")->required();
  info->add_flag("--json", json, "one JSON object per file and line instead");

  std::string read_in, read_out;
  CLI::App* read = app.add_subcommand("read", "Decode a PNG file and save it as a BMP file.");
  read->add_option("IN.png", read_in, "the PNG file")->required();
  read->add_option("OUT.bmp", read_out, "the BMP file to create or replace")->required();

  std::string write_in, write_out;
  CLI::App* write = app.add_subcommand(
      "write", "Write a BMP file (1, 4, 8 or 24 bits, uncompressed, bottom-up) as a PNG file.");
  write->add_option("IN.bmp", write_in, "the BMP file")->required();
  write->add_option("OUT.png", write_out, "the PNG file to create or replace")->required();

  ConvertOptions convert_options{{}, "", CoreCount(), false};
  CLI::App* convert = app.add_subcommand(
      "convert", "Convert each .png file to .bmp and each .bmp file to .png, several at a time.");
  convert->add_option("FILE", convert_options.files, "PNG and BMP files")->required();
  convert
      ->add_option("-o,--output-dir", convert_options.output_dir,
                   "folder for the outputs (default: beside each input)")
      ->check(CLI::ExistingDirectory);
  convert
      ->add_option("-j,--jobs", convert_options.jobs,
                   "files converted at a time (default: the number of cores, " +
                       std::to_string(CoreCount()) + " here)")
      ->check(CLI::Range(1u, 4096u));
  convert->add_flag("-q,--quiet", convert_options.quiet, "no progress bar");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "kvtpng: %s\nRun 'kvtpng --help' or 'kvtpng COMMAND --help'.\n", e.what());
    return kUsageError;
  }

  if (info->parsed()) return RunInfo(info_files, json);
  if (read->parsed()) return RunRead(read_in, read_out);
  if (write->parsed()) return RunWrite(write_in, write_out);
  return RunConvert(convert_options);
}
