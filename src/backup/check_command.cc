// `zub backup check`, `protect`, `unprotect` and `drill`: maintenance that
// only reads the repository, or writes a single pin.
#include <fmt/format.h>

#include "backup/commands.h"
#include "backup/open_repo.h"
#include "backup/output.h"
#include "backup/repo/check.h"
#include "backup/repo/drill.h"
#include "backup/repo/protection.h"
#include "util/platform.h"

namespace backup {

// The seed is the clock in nanoseconds, so 2 s and 5 ns give 2000000005. A time before the epoch
// gives 0.
std::uint64_t default_seed() {
  const auto now = zub::platform::current().now();
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

zub::Result<int> check_command(const Invocation& inv) {
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  const auto report = ZUB_TRY(repo::check(repo, inv.options.read_data));
  report.print(inv.options.read_data);
  // Exit status 1 when the report lists any problem, else 0.
  return report.problems.empty() ? 0 : 1;
}

zub::Result<int> protect_command(const Invocation& inv) {
  // One handler serves both protect and unprotect, told apart by the subcommand name.
  const bool protect = inv.subcommand == "protect";
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  const auto snapshot = ZUB_TRY(repo.find_snapshot(inv.args[1]));
  ZUB_TRY(repo::set_protected(repo, snapshot, protect));
  write_out(fmt::format("snapshot #{} is {}\n", snapshot.seq, protect ? "protected" : "no longer protected"));
  return 0;
}

zub::Result<int> drill_command(const Invocation& inv) {
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  // The snapshot argument is optional and defaults to "latest".
  const auto snapshot = ZUB_TRY(repo.find_snapshot(inv.args.size() == 2 ? inv.args[1] : "latest"));
  // An explicit --seed wins over the clock, so a drill can read the same files again.
  const std::uint64_t seed = inv.options.seed ? *inv.options.seed : default_seed();
  // Sampling is the default mode and --full replaces it. Only sampled drills print the seed,
  // because a full drill reads every file anyway.
  repo::drill::DrillMode mode = repo::drill::Sample{inv.options.sample, seed};
  if (inv.options.full) mode = repo::drill::Full{};
  const auto report = ZUB_TRY(repo::drill_snapshot(repo, snapshot, mode));
  report.print();
  if (!inv.options.full) write_out(fmt::format("seed {} (repeat with --seed {} to read the same files)\n", seed, seed));
  return report.problems.empty() ? 0 : 1;
}

}  // namespace backup
