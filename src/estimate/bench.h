// The measuring commands `zub bench` and `zub probe`. Both write their report to
// standard output only after all measuring is done; an error ends the command
// with no report. They run on the calling thread (the packs and tests they run
// start threads of their own).
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace estimate {

// Packs `path` under each mode (fast, smart, balanced, max) into a temporary
// archive inside a private work folder, tests it, and prints a table of size,
// ratio and times. `threads` 0 is automatic. The work folder is removed on
// every path.
zub::Result<void> bench(const std::string& path, std::uint64_t threads);

// Runs the stream transforms on every regular file of at most 64 MiB under
// `path` and prints per transform how often it was tried and kept, the data it
// exposed, its effect on LZMA2 and its encode and decode cost.
zub::Result<void> probe(const std::string& path);

}  // namespace estimate
