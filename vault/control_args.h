// The command line of the control commands that the desktop application runs:
// `--repo R --zub Z [--settings S] [--origin O] <word> [file]`, options in any
// order around the word. Pure; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault/cli_args.h"

namespace zub::vault::control {

// The ten control words, in the order the protocol lists them.
inline constexpr std::array<std::string_view, 10> CONTROL = {
    "status", "create", "unlock", "lock", "import-file", "files", "health", "connect", "codex-status", "codex-connect"};

bool is_control_word(std::string_view word);

struct ControlArgs {
  std::string repo;
  std::string zub;
  std::string settings;  // empty: the default settings file
  std::string origin;    // the public relay endpoint when not given
  std::string command;   // one of CONTROL
  std::string file;      // empty when not given; only import-file uses it
};

// A usage error's text is the usage line and "zub-vault: error: <reason>",
// for standard error, exit 2.
std::variant<ControlArgs, cli::UsageError> parse_control(const std::vector<std::string>& argv);

}  // namespace zub::vault::control
