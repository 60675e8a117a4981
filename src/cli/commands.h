// The work behind each archive command, called by `run` once the command line
// has been parsed and its path count checked.
#pragma once

#include <vector>

#include "archive/archive.h"
#include "cli/cli.h"
#include "options/options.h"
#include "walk/walk.h"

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

// The estimate that `c` and `a` print before packing (automatic for 1 GiB or
// more, or asked for with --estimate): printed, then the job goes on.
zub::Result<void> estimate_before_pack(const Cli& cli, const std::vector<pack::InputFile>& inputs,
                                       const pack::Options& options);
// The extraction estimate that `x --estimate` and `t --estimate` print first.
zub::Result<void> estimate_before_extract(const Cli& cli, const pack::Archive& archive, std::size_t threads);

}  // namespace cli
