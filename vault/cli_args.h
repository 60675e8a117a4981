// The command line of `zub-vault` for a person at a terminal and for MCP
// clients: `--repo R [--zub Z] <command> [arguments]`, options in any order
// around the command. Pure; any thread.
#pragma once

#include <string>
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

// `argv` without the program name; `zub_bin` is $ZUB_BIN (empty when unset).
Parsed parse_args(const std::vector<std::string>& argv, const std::string& zub_bin);

}  // namespace zub::vault::cli
