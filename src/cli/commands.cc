#include "cli/commands.h"

#include <fmt/format.h>

#include "util/platform.h"

namespace cli {

namespace {

// A command whose work is not part of this build: a plain error, never a fake
// success.
zub::Error not_built(const Cli& cli) {
  return zub::Error::unsupported(fmt::format("'{}' is not supported by this build of zub yet", cli.command));
}

}  // namespace

struct timespec start_time() { return zub::platform::current().monotonic(); }

double seconds_since(const struct timespec& start) {
  const struct timespec now = start_time();
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

zub::Result<int> pack_command(const Cli& cli, bool) { return not_built(cli); }
zub::Result<int> extract_command(const Cli& cli, bool) { return not_built(cli); }
zub::Result<int> list_command(const Cli& cli) { return not_built(cli); }
zub::Result<int> zip_command(const Cli& cli) { return not_built(cli); }
zub::Result<int> estimate_command(const Cli& cli) { return not_built(cli); }
zub::Result<int> bench_command(const Cli& cli) { return not_built(cli); }
zub::Result<int> probe_command(const Cli& cli) { return not_built(cli); }

}  // namespace cli
