// usage.h: what is wrong with a command line, said in the tool's own words.
//
// The argument parser's own messages speak of its machinery ("A subcommand is required",
// "Value abc not in range 1 to 4096").  When it refuses a command line, the tool walks the
// arguments again over the same commands and options and names the first thing wrong
// the way the user wrote it: "unknown command 'readd'", "-j: 'abc' is not a number".
#ifndef KVTPNG32_TOOLS_USAGE_H
#define KVTPNG32_TOOLS_USAGE_H

#include <CLI/CLI.hpp>
#include <string>

namespace kvt::tool {

// A whole number from `least` to `most`, digits only: "'abc' is not a number",
// "0 is not from 1 to 4096".
CLI::Validator WholeNumber(unsigned least, unsigned most);

// A folder that exists: "'out': No such file or directory", "'out' is not a folder".
CLI::Validator ExistingFolder();

// The first fault of the command line argv[1..argc) against `app`, after the parser
// refused it; "" when the walk finds none (the parser's own text is used then).
std::string UsageProblem(CLI::App& app, int argc, char** argv);

}  // namespace kvt::tool

#endif
