/*
 * Runs the `backup run` and `backup restore` commands. A run opens the repository, may begin a
 * change-journal check and may create a shadow copy. It then calls repo::backup on the frozen view
 * or on the live source, and reports either one JSON object or summary text. The order matters:
 * the check begins before the backup, the shadow is released as soon as the backup returns, and
 * the check finishes against the saved snapshot before the exit code is chosen. A restore finds a
 * snapshot, restores it into a target directory and exits 1 if any file failed.
 */
#include <optional>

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
#include "backup/usn/scan_report.h"
#include "backup/usn/usn_check.h"
#include "backup/vss/shadow.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup {

namespace {

// Takes the first of COMPUTERNAME and HOSTNAME that is set and valid UTF-8. A variable that is set
// but not UTF-8 is skipped rather than ending the search, and with neither the host is the empty
// string.
std::string host_name() {
  auto& os = zub::platform::current();
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto v = os.getenv(name); v && zub::is_utf8(*v)) return *v;
  return {};
}

}  // namespace

// args[0] is the repository and args[1] the source. The returned int is the exit code, while
// errors from opening the repository or from the backup propagate through ZUB_TRY.
zub::Result<int> run_command(const Invocation& inv) {
  const ParsedCommand& opt = inv.options;
  const std::string& source = inv.args[1];
  auto repo = ZUB_TRY(open_repo(opt.recovery, inv.lines, inv.args[0]));
  const std::string host = host_name();
  // Started before the journal check and the shadow copy, so the reported seconds cover the whole
  // run.
  const repo::Stopwatch clock;

  std::optional<usn::UsnCheck> check;
  // Either option begins the check, and giving both still begins it once. Its lines go to
  // message_stream, which the tests expect on standard output normally and on standard error under
  // --json.
  if (opt.usn || opt.usn_check) check = usn::UsnCheck::begin(repo, source, message_stream());

  // the shadow-copy step: a frozen view, the live files (fallback), or nothing
  std::optional<vss::Shadow> shadow;
  // Set only when the shadow copy failed and --vss-fallback let the run go on. It later turns an
  // otherwise clean run into exit 4.
  bool fell_back = false;
  if (opt.vss) {
    const repo::Stopwatch shadow_clock;
    auto made = vss::Shadow::create(source);
    if (made.ok()) {
      shadow = std::move(made).value();
      write_to(message_stream(), fmt::format("shadow copy of {} created in {:.1f}s; reading the frozen view ({})\n",
                                             shadow->volume, shadow_clock.seconds(), shadow->device));
    } else if (opt.vss_fallback) {
      write_err(fmt::format("warning: no shadow copy: {}\n"
                            "warning: backing up the live files instead; files that are open or changing may be "
                            "inconsistent\n",
                            made.error().text()));
      fell_back = true;
    } else {
      // nothing is written and no lock is taken; the check ends unused
      write_err(fmt::format("error: no shadow copy: {}\n"
                            "nothing was backed up; use --vss-fallback to back up the live files when a shadow copy "
                            "is not possible\n",
                            made.error().text()));
      return 1;
    }
  }

  repo::BackupOptions options;
  // Only --usn hands the journal's change set to the backup. With --usn-check alone,
  // options.changes stays unset and the check only compares at finish.
  if (opt.usn && check) options.changes = check->change_set(message_stream());
  // The backup reads shadow->path in this case, so the source as the user gave it is passed
  // separately as lossy UTF-8 text.
  if (shadow) options.source_text = zub::utf8_lossy(source);
  options.read_all = opt.read_all;
  options.journal_options = opt.usn || opt.usn_check;
  auto backed_up = repo::backup(repo, shadow ? shadow->path : source, host, std::move(options));
  // Captured before the reset so the JSON `vss` field can still say that the frozen view was read.
  const bool read_shadow = shadow.has_value();
  shadow.reset();  // released as soon as the backup returns, whatever it gave
  // Unwrapped only after the reset, so a failed backup returns its error without the shadow copy
  // still held.
  auto result = ZUB_TRY(std::move(backed_up));

  if (opt.usn) write_to(message_stream(), usn::scan_report(result.stats.journal));
  // finish consumes the check. Without a check nothing can be missed.
  const bool missed = check ? std::move(*check).finish(result.snapshot, result.stats, message_stream()) : false;
  // Example: one skipped file together with the fallback gives 3, because skipped outranks the
  // fallback's 4.
  const int code = run_exit_code(result.stats.skipped > 0, missed, fell_back);
  if (opt.json) {
    // Under --json the object is the only thing written to standard output; no summary or timings
    // text follows.
    ZUB_TRY(print_json(run_result_json(result.snapshot, result.stats, code, clock.seconds(), missed, read_shadow)));
    return code;
  }
  std::string out = repo::summary_text(result.stats, result.snapshot);
  if (opt.timings) out += repo::timings_text(result.stats);
  // clock counts from before the shadow copy, so this total includes it, e.g. "in 2.3s".
  out += fmt::format("in {:.1f}s\n", clock.seconds());
  write_out(out);
  return code;
}

// args are the repository, a snapshot selector (the tests use "latest" and sequence numbers) and
// the target directory.
zub::Result<int> restore_command(const Invocation& inv) {
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, inv.args[0]));
  const auto snapshot = ZUB_TRY(repo.find_snapshot(inv.args[1]));
  const repo::Stopwatch clock;
  const auto counts = ZUB_TRY(repo::restore_with(repo, snapshot, inv.args[2], inv.options.files,
                                                 repo::RestoreOptions{inv.options.acls}));
  // Example: failed == 2 gives "2 FAILED", failed == 0 gives "all verified".
  const std::string verdict = counts.failed == 0 ? "all verified" : fmt::format("{} FAILED", counts.failed);
  write_out(fmt::format("restored {} files from snapshot #{} in {:.1f}s, {}\n", counts.restored, snapshot.seq,
                        clock.seconds(), verdict));
  // A missing snapshot or an unreadable tree fails earlier through ZUB_TRY and never reaches this
  // count.
  return counts.failed == 0 ? 0 : 1;
}

}  // namespace backup
