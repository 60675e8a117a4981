// JSON_STDOUT: set from --json once the subcommand is known. While it is set,
// the lines a command prints for the user go to standard error, so that
// standard output carries only the one JSON object.
#pragma once

#include <atomic>
#include <cstdio>

namespace backup {

inline std::atomic<bool> JSON_STDOUT{false};

// Where a command's messages for the user go: standard output, or standard
// error under --json. Errors and warnings always go to standard error.
inline std::FILE* message_stream() { return JSON_STDOUT.load() ? stderr : stdout; }

}  // namespace backup
