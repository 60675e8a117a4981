/*
 * Runs the forget command: opens the repository, chooses between retention rules and named
 * snapshots, prints the plan, then forgets and optionally prunes. A dry run returns right after
 * the plan is printed, so it never reaches the forget or the prune, and the test point between
 * planning and deleting lets tests pause there.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive/archive.h"
#include "backup/commands.h"
#include "backup/open_repo.h"
#include "backup/output.h"
#include "backup/repo/forget.h"
#include "backup/prune_command.h"
#include "backup/repo/test_point.h"

namespace backup {

namespace {

std::string plan_line(const char* head, const repo::Snapshot& s) {
  // The sequence number is padded to five columns, so #2 is followed by four spaces before the
  // first 8 hex characters of the id and the time.
  return fmt::format("{}#{:<5}{}  {}", head, s.seq, repo::hex(s.id).substr(0, 8), pack::format_time(s.time));
}

std::string plan_text(const repo::prune::ForgetPlan& plan) {
  std::string out;
  for (const auto& [s, reasons] : plan.keep)
    out += fmt::format("{}  ({})\n", plan_line("keep    ", s), fmt::join(reasons, ", "));
  for (const auto& s : plan.forget) out += plan_line("forget  ", s) + "\n";
  return out;
}

}  // namespace

zub::Result<int> forget_command(const Invocation& inv) {
  // The repository is opened, which asks for the secret, before the mode rule is checked.
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  const auto& k = inv.options.keep;
  const repo::prune::Retention rules{k.last, k.hourly, k.daily, k.weekly, k.monthly, k.yearly};
  const std::vector<std::string> names(inv.args.begin() + 1, inv.args.end());
  // True when both or neither are given: with no rule and no name, false == false.
  if (rules.any() == !names.empty())
    return zub::Error::invalid_input("name snapshots to forget, or give at least one --keep-* rule (not both)");
  const auto plan = rules.any() ? ZUB_TRY(repo::plan_forget(repo, rules)) : ZUB_TRY(repo::plan_forget_named(repo, names));
  write_out(plan_text(plan));
  if (inv.options.dry_run) {
    write_out("dry run: nothing was removed\n");
    return 0;
  }
  repo::test_point("forget-planned");
  if (plan.forget.empty()) {
    write_out("nothing to forget\n");
  } else {
    ZUB_TRY(repo::forget(repo, plan.forget));
    write_out(fmt::format("forgot {} snapshot(s); their data is reclaimed by `zub backup prune`\n", plan.forget.size()));
  }
  // Prune follows even when nothing was forgotten.
  if (inv.options.prune) {
    const auto report = ZUB_TRY(repo::prune_at(repo, prune_options(inv.options.prune_settings, false)));
    report.print();
  }
  return 0;
}

}  // namespace backup
