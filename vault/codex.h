// Codex, the outside command-line program that can start this vault as an MCP
// server: finding it, running it and reading its record of the `zub-vault`
// server. Codex runs as a child process from an argument vector (never a
// shell), with a 30-second limit after which it is ended and reaped. Only
// paths ever go into its arguments, never a secret. Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault::codex {

inline constexpr std::string_view kNotFound = "Codex was not found. Install Codex, or choose it in Advanced settings.";
inline constexpr std::string_view kFailed = "Codex could not complete this action. Check the selected Codex application.";
inline constexpr std::chrono::seconds kTimeout{30};

// The first hit of: "codex.exe", then "codex", on the search path (absolute
// entries only); the first regular file of "/opt/homebrew/bin/codex",
// "/usr/local/bin/codex" and ~/.local/bin/codex; with LOCALAPPDATA set, the
// newest-modified codex.exe in a direct sub-folder of
// $LOCALAPPDATA/OpenAI/Codex/bin. Empty text when none is found.
std::string discover_codex();

// Codex's standard output. Fails with kNotFound for an empty path or one that
// is not an existing file, with the system's text when it cannot start, and
// with kFailed for a non-zero exit or a run that outlasted kTimeout.
Result<std::string> run_codex(const std::string& codex, const std::vector<std::string>& args);

// Codex's answer to `mcp get zub-vault --json`, when it is a JSON object.
// Never fails: no Codex, a failed run or output that is not such an object
// give nothing.
std::optional<nlohmann::json> registered_server(const std::string& codex);

// The item after the first `name` in `args`; empty when `name` is absent or last.
std::string option(const std::vector<std::string>& args, std::string_view name);

}  // namespace zub::vault::codex
