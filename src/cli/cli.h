// The `zub` command line: parsing, dispatch and the process entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options/options.h"
#include "util/error.h"

namespace cli {

// The usage text, byte for byte.
extern const std::string_view USAGE;

// The parsed archive command line.
struct Cli {
  std::string command;
  std::vector<std::string> paths;  // as given: bytes, not necessarily UTF-8
  std::vector<std::string> files;
  std::uint64_t threads = 0;  // 0 = automatic
  std::optional<std::uint64_t> snapshot;
  std::optional<std::uint64_t> block_mib;
  pack::Mode mode = pack::kMax;
  std::uint8_t estimate_setting = 2;  // 0 off, 1 on, 2 automatic
  bool json = false;
  bool model_family = false;
  bool transforms = true;
};

// A usage failure: the message, then an empty line and USAGE, exit status 2.
struct UsageFailure {
  std::string message;
};

// Parses the arguments after the program name; args must not be empty and
// args[0] is the command.
std::variant<Cli, UsageFailure> parse(std::span<const std::string> args);

// Runs one command line (the arguments after the program name) and returns its
// exit status; an error is for the caller to print as "error: {}" with status 1.
zub::Result<int> run(std::span<const std::string> args);

// The process entry: filter, arguments, run, error line. Returns the exit status.
int main_entry(int argc, char** argv);

// The rule that keeps an input of `c` and `a`: false only for the archive itself.
bool collect_inputs(const std::string& archive_canonical, const std::string& input_source);

}  // namespace cli
