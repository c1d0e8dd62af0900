/*
 * Turns a refused command line into one message by walking the arguments against the CLI11
 * definitions, and supplies two validators whose complaints are worded for the user. UsageProblem
 * first finds the command, then walks what follows it, running each option's own validators on its
 * value through CheckValue, so a range is stated just where the option is defined. Operands are
 * merely counted during that walk; surplus or missing ones are reported after it, so a bad option
 * is named before them wherever it stands.
 */
#include "usage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kvt::tool {
namespace {

// "; the commands are info, read, write and convert"
std::string CommandList(CLI::App& app) {
  // The empty filter asks CLI11 for the commands as defined; a call without an argument would give
  // just those already parsed.
  const std::vector<CLI::App*> commands = app.get_subcommands({});
  std::string list = "; the commands are ";
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i) list += i + 1 == commands.size() ? " and " : ", ";
    list += commands[i]->get_name();
  }
  return list;
}

CLI::App* FindCommand(CLI::App& app, const std::string& name) {
  for (CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == name) return command;
  }
  return nullptr;
}

// "kvtpng read IN.png OUT.bmp", "kvtpng convert [options] FILE..."
std::string UsageLine(CLI::App& command) {
  std::string line = "kvtpng " + command.get_name();
  bool options = false;
  std::string operands;
  for (const CLI::Option* option : command.get_options()) {
    if (!option->get_positional()) {
      // Help does not count as an option here, so a command with nothing else shows no
      // "[options]".
      options = options || option->get_name() != "--help";
      continue;
    }
    operands += " " + option->get_name(true);
    if (option->get_items_expected_max() > 1) operands += "...";
  }
  return line + (options ? " [options]" : "") + operands;
}

// Runs the option's checks on `value`; the first complaint, or "".
std::string CheckValue(CLI::Option& option, const std::string& value) {
  // The number of validators is not asked for: get_validator throws once index passes the last
  // one, and that ends the loop with no complaint.
  for (int index = 0;; ++index) {
    CLI::Validator* check = nullptr;
    try {
      check = option.get_validator(index);
    } catch (const CLI::OptionNotFound&) {
      return "";
    }
    // A validator may rewrite its string, so each gets a fresh copy of what the user typed.
    std::string copy = value;
    const std::string complaint = (*check)(copy);
    if (!complaint.empty()) return complaint;
  }
}

// An unknown option that may well be a file's name (one that exists, or with a dot or a
// slash in it, which no option has): how to give it as one.
std::string FileNameHint(const std::string& arg) {
  struct stat info {};
  if (arg.find_first_of("./") == std::string::npos && lstat(arg.c_str(), &info) != 0) return "";
  return "; to name a file so, put -- before it or write ./" + arg;
}

}  // namespace

CLI::Validator WholeNumber(unsigned least, unsigned most) {
  return CLI::Validator(
      [least, most](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not a number";
        }
        // Leading zeros go before the length test, so "0004096" is judged as "4096" and "000" as
        // "0". At most nine digits then reach std::stoul, which therefore cannot throw for
        // overflow.
        const size_t digits = text.find_first_not_of('0');
        const std::string value = digits == std::string::npos ? "0" : text.substr(digits);
        if (value.size() > 9 || std::stoul(value) < least || std::stoul(value) > most) {
          return text + " is not from " + std::to_string(least) + " to " + std::to_string(most);
        }
        return "";
      },
      "from " + std::to_string(least) + " to " + std::to_string(most));
}

CLI::Validator ExistingFolder() {
  return CLI::Validator(
      [](std::string& path) -> std::string {
        struct stat info {};
        // stat follows symbolic links, so a link to a folder passes.
        if (stat(path.c_str(), &info) != 0) return "'" + path + "': " + std::strerror(errno);
        if (!S_ISDIR(info.st_mode)) return "'" + path + "' is not a folder";
        return "";
      },
      "DIR");
}

std::string UsageProblem(CLI::App& app, int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  size_t at = 0;
  CLI::App* command = nullptr;
  // The loop's ++at still runs after the command is found, so the second walk starts at the
  // argument behind it.
  for (; at < args.size() && !command; ++at) {
    const std::string& arg = args[at];
    if (arg.size() > 1 && arg[0] == '-') {
      if (!app.get_option_no_throw(arg.substr(0, arg.find('=')))) {
        return "unknown option '" + arg + "'";
      }
      continue;
    }
    command = FindCommand(app, arg);
    if (!command) return "unknown command '" + arg + "'" + CommandList(app);
  }
  if (!command) return "no command given" + CommandList(app);

  const std::string name = command->get_name();
  size_t operands = 0;
  std::string first_extra;
  size_t most = 0;
  for (const CLI::Option* option : command->get_options()) {
    if (!option->get_positional()) continue;
    most += static_cast<size_t>(option->get_items_expected_max());
  }
  bool options_end = false;
  for (; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    // A lone "-" and an empty argument count as operands, as does whatever follows the first "--".
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      if (++operands > most && first_extra.empty()) first_extra = arg;
      continue;
    }
    // "--name", "--name=value", "-n", "-nvalue"
    const bool long_form = arg[1] == '-';
    // "--name=value" splits at 6 and its value starts at 7; "-j8" splits at 2, where its value "8"
    // starts. Plain "-j" has size 2, so it is not joined.
    const size_t split = long_form ? arg.find('=') : 2;
    const std::string spelled = arg.substr(0, split);
    const bool joined = split < arg.size();
    CLI::Option* option = command->get_option_no_throw(spelled);
    if (!option) return name + ": unknown option '" + arg + "'" + FileNameHint(arg);
    if (option->get_expected_min() == 0) {  // a flag
      if (long_form && joined) return name + ": " + spelled + " takes no value";
      continue;
    }
    std::string value;
    if (joined) {
      value = arg.substr(long_form ? split + 1 : split);
    } else if (at + 1 < args.size()) {
      // Moving at onto the value keeps the loop from also counting it as an operand or looking it
      // up as an option.
      value = args[++at];
    } else {
      return spelled + ": a value is missing";
    }
    const std::string complaint = CheckValue(*option, value);
    if (!complaint.empty()) return spelled + ": " + complaint;
  }
  if (!first_extra.empty()) {
    return name + ": unexpected argument '" + first_extra + "'; usage: " + UsageLine(*command);
  }
  // The operands fill the positions in order; the first that stays empty is named.
  size_t left = operands;
  for (const CLI::Option* option : command->get_options()) {
    if (!option->get_positional()) continue;
    const auto wanted = static_cast<size_t>(option->get_items_expected_min());
    // With IN.png OUT.bmp expected and one operand given, IN.png takes it, left drops to 0 and
    // OUT.bmp is named.
    if (option->get_required() && left < wanted) {
      return name + ": " + option->get_name(true) + " is missing; usage: " + UsageLine(*command);
    }
    // left is unsigned; std::min keeps it from wrapping when a position could take more than
    // remain.
    left -= std::min(left, static_cast<size_t>(option->get_items_expected_max()));
  }
  return "";
}

}  // namespace kvt::tool
