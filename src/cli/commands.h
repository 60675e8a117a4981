// The work behind each archive command, called by `run` once the command line
// has been parsed and its path count checked.
#pragma once

#include "cli/cli.h"

namespace cli {

// Seconds since `start` on the monotonic clock.
double seconds_since(const struct timespec& start);
struct timespec start_time();

zub::Result<int> pack_command(const Cli& cli, bool append);      // c, a
zub::Result<int> extract_command(const Cli& cli, bool test);     // x, t
zub::Result<int> list_command(const Cli& cli);                   // l
zub::Result<int> zip_command(const Cli& cli);                    // zip
zub::Result<int> estimate_command(const Cli& cli);               // estimate
zub::Result<int> bench_command(const Cli& cli);                  // bench
zub::Result<int> probe_command(const Cli& cli);                  // probe

}  // namespace cli
