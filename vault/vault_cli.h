// The process entry of `zub-vault`: a command line whose command word is a
// control word runs the control commands (control.h); any other is the
// terminal command line and MCP server (cli_commands.h).
#pragma once

#include <string>
#include <vector>

namespace zub::vault::vault_cli {

// Gives a missing standard stream (fd 0, 1 or 2) the null device, then routes
// `argv` (without the program name) on cli::command_word. Returns the exit code.
int main(const std::vector<std::string>& argv);

}  // namespace zub::vault::vault_cli
