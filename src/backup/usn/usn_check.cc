/*
 * These functions carry a run through three calls in order: begin before the backup, change_set to
 * hand the run its work, and finish, which consumes the check afterwards. The prediction holds
 * key-form paths. change_set maps them onto slash-separated paths relative to the source folder.
 * finish joins the run's relative names onto the root as typed, so any missed file is printed as
 * found. It then rewrites the mark file with a skip count derived from whether the journal was
 * used.
 */
#include "backup/usn/usn_check.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "backup/repo/local_state.h"
#include "backup/usn/full_scan.h"
#include "util/bytes.h"
#include "util/platform.h"

namespace backup::usn {

namespace {

// Caps how many missed paths finish lists one by one; any beyond this are summed up in a single
// "... and N more" line.
constexpr std::size_t kMissLines = 10;

// Flushes after every message so it reaches the stream at once, keeping its order relative to
// later output on other streams such as standard error.
void print_to(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// "C:\Data\\" becomes "C:\Data", so joining with "\" never doubles a separator and the prefix test
// in change_set still matches. Only the trailing backslashes of the input are removed.
std::string_view without_trailing_backslashes(std::string_view root) {
  while (!root.empty() && root.back() == '\\') root.remove_suffix(1);
  return root;
}

// Seconds and nanoseconds are subtracted separately and summed, so a borrow works out: 5.1s minus
// 4.9s gives 1 + (-0.8) = 0.2. A negative total is reported as zero.
double seconds_since(const struct timespec& start) {
  const struct timespec now = zub::platform::current().monotonic();
  const double secs = static_cast<double>(now.tv_sec - start.tv_sec) +
                      static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
  return secs < 0 ? 0.0 : secs;
}

}  // namespace

// The volume is written as eight lowercase hex digits (0x1A2B gives 00001a2b). next is signed, so
// a negative position prints with its minus sign.
std::string mark_text(const Mark& mark, const repo::Id& snapshot, std::uint64_t skips, std::uint64_t links) {
  return fmt::format("zub-usn-mark 1\nvolume={:08x}\njournal={}\nnext={}\nsnapshot={}\nskips={}\nlinks={}\n",
                     mark.volume, mark.journal, mark.next, repo::hex(snapshot), skips, links);
}

// Ignores the repository and the source, always announces a full scan to out, and never yields a
// check.
std::optional<UsnCheck> UsnCheck::begin(const repo::Repo&, const std::string&, std::FILE* out) {
  const FullScan reason = FullScan::unusable(kNoJournalHere);
  print_to(out, fmt::format("change journal: full scan needed: {}\n", reason.text()));
  return std::nullopt;
}

std::optional<repo::journal_scan::ChangeSet> UsnCheck::change_set(std::FILE* out) const {
  // A missing prediction returns none silently; only the two cases below print a reason.
  if (!prediction) return std::nullopt;
  // Any record whose folder cannot be found could hide a change anywhere, so the journal cannot
  // bound the work.
  if (prediction->unresolved > 0) {
    print_to(out, fmt::format("change journal: full scan needed: {} record(s) name a folder that cannot be found\n",
                              prediction->unresolved));
    return std::nullopt;
  }
  // At 29 prior guided runs the journal is still used; at 30 this run scans everything, and finish
  // then writes skips=0 because the journal went unused.
  if (skips >= kFullScanEvery) {
    print_to(out, fmt::format("change journal: full scan (every {}th backup scans everything to be safe)\n",
                              kFullScanEvery));
    return std::nullopt;
  }
  // The base is put in key form (lower case, backslashes) so it compares directly with the
  // prediction's entries.
  const std::string base = key_form(without_trailing_backslashes(root));
  // Maps the root itself to "" and a descendant to its remainder with '/' (e.g. "c:\data\a\b"
  // gives "a/b"). The separator check rejects "c:\database" for base "c:\data"; paths outside the
  // root give none.
  const auto relative = [&base](const std::string& p) -> std::optional<std::string> {
    if (p == base) return std::string();
    if (p.size() <= base.size() || !p.starts_with(base) || p[base.size()] != '\\') return std::nullopt;
    std::string rest = p.substr(base.size() + 1);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return rest;
  };
  repo::journal_scan::ChangeSet set;
  for (const auto& p : prediction->folders)
    if (auto r = relative(p)) set.changed.insert(std::move(*r));
  for (const auto& p : prediction->subtrees)
    if (auto r = relative(p)) set.read_whole.insert(std::move(*r));
  set.spot_checks = kSpotChecks;
  return set;
}

bool UsnCheck::finish(const repo::Snapshot& saved, const repo::BackupStats& stats, std::FILE* out) && {
  bool missed = false;
  if (prediction) {
    // The root keeps its typed case here, unlike in change_set, because these strings are what the
    // miss lines show.
    const std::string_view base = without_trailing_backslashes(root);
    std::vector<std::string> found;
    found.reserve(stats.changed_files.size());
    for (const auto& name : stats.changed_files) found.push_back(fmt::format("{}\\{}", base, name));
    std::vector<std::string> missing;
    // misses returns the found paths that the prediction does not cover, unchanged and in input
    // order, so m never exceeds n.
    for (const auto& p : misses(*prediction, found)) missing.push_back(p);
    const std::size_t n = found.size(), m = missing.size();
    const std::string unresolved =
        prediction->unresolved > 0
            ? fmt::format("; {} record(s) had a folder that could not be resolved", prediction->unresolved)
            : std::string();
    std::string lines = fmt::format(
        "change journal check: the scan found {} new or changed file(s); the journal predicted {} of them{}\n", n,
        n - m, unresolved);
    // The run counts as OK only with no miss and no unresolved record; unresolved records alone
    // still print the NOT SAFE line.
    if (m == 0 && prediction->unresolved == 0) {
      lines += fmt::format(
          "change journal check: OK, no change was missed ({:.1f}s from journal start to the end of the backup)\n",
          seconds_since(started));
    } else {
      // For example, 12 misses print the first 10 paths and then "... and 2 more".
      for (std::size_t i = 0; i < std::min(m, kMissLines); ++i)
        lines += fmt::format("  missed by the journal: {}\n", missing[i]);
      if (m > kMissLines) lines += fmt::format("  ... and {} more\n", m - kMissLines);
      lines += "change journal check: NOT SAFE to skip files with the journal yet; please report this\n";
    }
    print_to(out, lines);
    // unresolved records alone warn, but nothing was missed
    missed = m > 0;
  }
  if (mark) {
    // A journal-guided run adds one to the count and a full scan resets it: 4 becomes 5, or 0.
    // Widening to 64 bits first keeps the increment from wrapping.
    const std::uint64_t next_skips = stats.journal.used ? std::uint64_t{skips} + 1 : 0;
    const std::string text = mark_text(*mark, saved.id, next_skips, stats.journal.multi_link_files);
    // A failed write only warns on standard error; the returned result stays the same.
    if (auto w = repo::write_state_file(mark->path, zub::as_bytes(text)); !w.ok())
      print_to(stderr, fmt::format("warning: could not save the journal position ({}); the next check will be a "
                                   "full scan\n",
                                   w.error().message()));
  }
  return missed;
}

}  // namespace backup::usn
