// The command line of `zub-vault` for a person at a terminal and for MCP
// clients: `--repo R [--zub Z] <command> [arguments]`, options in any order
// around the command. Pure; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zub::vault::cli {

struct Args {
  std::string repo;
  std::string zub;      // --zub, else $ZUB_BIN, else "zub"
  std::string command;  // init unlock lock serve import search get export check
  std::string file;     // import
  std::string query;    // search (default "")
  std::string id;       // get, export
  std::string destination;        // export
  std::string format = "markdown";  // export: json, markdown or original
};

// -h/--help: the help text, exit 0.
struct Help {
  std::string text;
};
// A usage error: `text` is the usage line and "zub-vault: error: <reason>",
// for standard error, exit 2.
struct UsageError {
  std::string text;
};

using Parsed = std::variant<Args, Help, UsageError>;

// A command line split into options and positional arguments. Every option
// takes one value, as "--name value" or "--name=value"; a value that looks
// like an option ("-x") is refused; "--" ends the options.
struct Scanned {
  std::vector<std::pair<std::string, std::string>> options;  // in the order given
  std::vector<std::string> positionals;
  bool help = false;  // -h or --help came before any mistake (scanning stopped there)
};

// `value_options` are the known names ("--repo", ...); with `allow_help` false
// -h and --help are unknown options. A mistake gives its reason for the
// "zub-vault: error: " line instead.
std::variant<Scanned, std::string> scan_args(const std::vector<std::string>& argv,
                                             std::initializer_list<std::string_view> value_options,
                                             bool allow_help);

// The word that picks the command: the first argument that is neither an
// option nor the value of one (of --repo, --zub, --settings, --origin or
// --format, in either program's parser); empty when there is none.
std::string command_word(const std::vector<std::string>& argv);

// `argv` without the program name; `zub_bin` is $ZUB_BIN (empty when unset).
Parsed parse_args(const std::vector<std::string>& argv, const std::string& zub_bin);

}  // namespace zub::vault::cli
