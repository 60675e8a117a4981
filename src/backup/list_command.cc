/*
 * Runs `zub backup list`. It opens the repository at the first positional argument and reads the
 * snapshots it can read, the protected ids, the verified mark and the last restore drill. It
 * reports them either as one JSON object or as text lines. Snapshot files that cannot be read do
 * not stop the listing. They make the exit status 1 and, in text mode, become warnings on standard
 * error after the listing.
 */
#include <fmt/format.h>

#include "archive/archive.h"
#include "backup/commands.h"
#include "backup/json_results.h"
#include "backup/open_repo.h"
#include "backup/output.h"

namespace backup {

namespace {

// One text line per snapshot: the sequence number left-aligned in five columns, the first 8 hex
// digits of the id, the time padded to 20 columns, host and source, then notes for unreadable
// files and protection.
std::string list_line(const repo::Snapshot& s, bool is_protected) {
  std::string notes;
  if (s.skipped > 0) notes += fmt::format("  ({} files could not be read)", s.skipped);
  if (is_protected) notes += "  [protected]";
  return fmt::format("#{:<5}{}  {:<20}  {}  {}{}\n", s.seq, repo::hex(s.id).substr(0, 8), pack::format_time(s.time),
                     s.host, s.source, notes);
}

}  // namespace

zub::Result<int> list_command(const Invocation& inv) {
  const std::string& location = inv.args[0];
  auto repo = ZUB_TRY(open_repo(inv.options.recovery, inv.lines, location));
  const auto listing = ZUB_TRY(repo.readable_snapshots());
  const auto protected_ids = ZUB_TRY(repo.list_protected());
  const auto verified = repo.verified();
  // The status is fixed before any output, so the JSON path and the text path return the same
  // value for the same listing.
  const int status = listing.problems.empty() ? 0 : 1;
  if (inv.options.json) {
    ZUB_TRY(print_json(list_result_json(listing.snapshots, listing.problems, protected_ids, verified, repo.last_drill())));
    return status;
  }
  std::string out;
  for (const auto& s : listing.snapshots) out += list_line(s, protected_ids.contains(s.id));
  if (const auto drill = repo.last_drill())
    out += fmt::format("last restore drill: snapshot #{}, {} file(s), {} ({})\n", drill->seq, drill->files,
                       drill->full ? "whole snapshot" : "sample", pack::format_time(drill->time));
  // The verified line compares against the last snapshot in the listing, taken as the newest; with
  // no readable snapshots no verification line is written at all.
  if (!listing.snapshots.empty()) {
    const std::uint64_t newest = listing.snapshots.back().seq;
    if (!verified)
      out += "nothing verified on this computer yet (zub backup check --read-data)\n";
    else if (verified->first == newest)
      out += fmt::format("latest snapshot #{} is verified ({})\n", newest, pack::format_time(verified->second));
    else
      out += fmt::format("latest snapshot #{} is not verified yet; latest verified is #{} ({})\n", newest,
                         verified->first, pack::format_time(verified->second));
  }
  write_out(out);
  // The warnings are written only after the listing has gone out and been flushed, so they follow
  // it on the terminal.
  if (status != 0) {
    std::string err;
    for (const auto& p : listing.problems) err += fmt::format("warning: {}\n", p);
    err += fmt::format("{} snapshot file(s) could not be read; run `zub backup check {}` for details\n",
                       listing.problems.size(), location);
    write_err(err);
  }
  return status;
}

}  // namespace backup
