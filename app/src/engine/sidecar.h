// Running the archiver: every repository operation of the application is one
// `zub backup ...` child process with the repository password on its standard
// input (one line, then the end of input), never in its arguments or
// environment. The child inherits the application's environment and working
// folder. Nothing here judges the exit code: each caller decides what it means.
//
// Threads: every call blocks its thread until the child has ended; calls share
// no state, so any number may run at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace engine {

// What one archiver run left behind.
struct SidecarOutput {
  std::string out;  // standard output, UTF-8 (invalid bytes replaced by U+FFFD)
  std::string err;  // standard error, the same
  int code = -1;    // exit status 0..255; -1 when a signal ended the child
};

// The full path of the running program; empty when it cannot be found.
std::string current_exe();

// $ZUB_BIN unchanged when set (even empty); else "zub" beside the running
// program when anything exists there; else the bare name "zub" (the search
// path finds it). Looked up afresh on every call.
std::string zub_path();

// Runs zub_path() with "backup", `args` and "--password-stdin", the password
// and a line feed on standard input. Fails with "could not start PATH: REASON"
// when the start fails, else with the system's text of a failed write, read or
// wait (the child is then ended and reaped).
zub::Result<SidecarOutput> run_zub(const std::vector<std::string>& args, std::string_view password);

// One JSON value of a `--json` result: the trimmed text as printed and the
// value read from it (members kept in their order).
struct JsonOutput {
  std::string text;
  nlohmann::ordered_json value;
};

// Standard output, trimmed, as exactly one JSON value (at most 127 levels
// deep); else the error is error_from_stderr of standard error.
zub::Result<JsonOutput> parse_json_output(const SidecarOutput& output);

// The one message in the archiver's standard error: the last line beginning
// with "error:", else the last line with text, else "zub stopped without
// saying why"; leading "error:" prefixes removed and white space trimmed.
std::string error_from_stderr(std::string_view err);

// `backup list REPOSITORY --json`, its JSON value unchanged.
zub::Result<JsonOutput> list_snapshots(const std::string& repository, std::string_view password);

}  // namespace engine
