/*
 * Turns the command-line prune settings into prune options and prunes the opened repository,
 * printing the report on success.
 */
#include "backup/commands.h"
#include "backup/open_repo.h"
#include "backup/prune_command.h"

namespace backup {

repo::prune::PruneOptions prune_options(const PruneSettings& s, bool dry_run) {
  // A waste percentage above 100 is clamped, so 250 becomes 100.
  return repo::prune::PruneOptions{s.grace_secs, s.max_waste_percent > 100 ? 100 : s.max_waste_percent, dry_run};
}

zub::Result<int> prune_command(const Invocation& inv) {
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  const auto report = ZUB_TRY(repo::prune_at(repo, prune_options(inv.options.prune_settings, inv.options.dry_run)));
  report.print();
  return 0;
}

}  // namespace backup
