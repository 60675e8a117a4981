#include <fmt/format.h>

#include "backup/commands.h"
#include "backup/json_results.h"
#include "backup/json_stdout.h"
#include "backup/open_repo.h"
#include "backup/output.h"
#include "backup/repo/backup_run.h"
#include "backup/repo/backup_summary.h"
#include "backup/repo/stopwatch.h"
#include "backup/run_result_json.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup {

namespace {

std::string host_name() {
  auto& os = zub::platform::current();
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto v = os.getenv(name); v && zub::is_utf8(*v)) return *v;
  return {};
}

}  // namespace

zub::Result<int> run_command(const Invocation& inv) {
  // the change journal and shadow copies are Windows features this build
  // does not carry yet; refuse them before anything is opened
  for (const auto& [given, name] : {std::pair{inv.options.usn, "--usn"}, std::pair{inv.options.usn_check, "--usn-check"},
                                    std::pair{inv.options.vss_fallback, "--vss-fallback"}, std::pair{inv.options.vss, "--vss"}})
    if (given) return zub::Error::unsupported(fmt::format("zub backup run {} is not part of this build yet", name));

  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  const std::string host = host_name();
  const repo::Stopwatch clock;
  repo::BackupOptions options;
  options.read_all = inv.options.read_all;
  auto result = ZUB_TRY(repo::backup(repo, inv.args[1], host, std::move(options)));
  const int code = result.stats.skipped > 0 ? 3 : 0;
  if (inv.options.json) {
    ZUB_TRY(print_json(run_result_json(result.snapshot, result.stats, code, clock.seconds())));
    return code;
  }
  std::string out = repo::summary_text(result.stats, result.snapshot);
  if (inv.options.timings) out += repo::timings_text(result.stats);
  out += fmt::format("in {:.1f}s\n", clock.seconds());
  write_out(out);
  return code;
}

zub::Result<int> restore_command(const Invocation& inv) {
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  const auto snapshot = ZUB_TRY(repo.find_snapshot(inv.args[1]));
  const repo::Stopwatch clock;
  const auto counts = ZUB_TRY(repo::restore_with(repo, snapshot, inv.args[2], inv.options.files,
                                                 repo::RestoreOptions{inv.options.acls}));
  const std::string verdict = counts.failed == 0 ? "all verified" : fmt::format("{} FAILED", counts.failed);
  write_out(fmt::format("restored {} files from snapshot #{} in {:.1f}s, {}\n", counts.restored, snapshot.seq,
                        clock.seconds(), verdict));
  return counts.failed == 0 ? 0 : 1;
}

}  // namespace backup
