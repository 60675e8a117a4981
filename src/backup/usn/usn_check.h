// The change-journal check of `zub backup run --usn-check` and `--usn`: made
// by begin before the backup, it gives the run its change set (--usn) and,
// after the run, compares what the journal predicted with what the run read
// and records the journal position in the mark file.
//
// Reading the journal exists only on Windows (NTFS). On every other system
// begin prints that the journal cannot be used and gives no check, so the run
// is an ordinary full backup. Everything else here is plain logic over a check
// that the journal side (or a test) filled in.
//
// Messages go to the stream the caller passes (standard output, or standard
// error under --json), one line each; the mark-file warning always goes to
// standard error. Nothing here fails the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "backup/journal/change_set.h"
#include "backup/repo/backup_stats.h"
#include "backup/repo/snapshot.h"
#include "backup/usn/predicted.h"

namespace backup::repo {
class Repo;
}

namespace backup::usn {

// Where the journal stood at the start of the run, and the file to keep it in.
struct Mark {
  std::string path;
  std::uint32_t volume = 0;   // volume serial number
  std::uint64_t journal = 0;  // the journal's identifier
  std::int64_t next = 0;      // the next update sequence number
};

// The mark file: seven lines, each ended by a line feed.
std::string mark_text(const Mark& mark, const repo::Id& snapshot, std::uint64_t skips, std::uint64_t links);

class UsnCheck {
 public:
  // Absent: the journal cannot be trusted for this run (a full scan was
  // announced); finish then only records the position.
  std::optional<Predicted> prediction;
  // The source folder as a full path in the journal's form (backslashes);
  // trailing backslashes are ignored wherever it is used.
  std::string root;
  // Absent: no mark is written.
  std::optional<Mark> mark;
  // Monotonic instant at which the journal was read.
  struct timespec started {};
  // Journal-guided runs since the last full scan, from the previous mark.
  std::uint32_t skips = 0;

  // Starts the check of a run over `source`. Here, without a change journal:
  // prints "change journal: full scan needed: ..." with the Unusable reason
  // to `out` and gives none.
  static std::optional<UsnCheck> begin(const repo::Repo& repo, const std::string& source, std::FILE* out);

  // The change set of a journal-guided run, or none for a full scan (with
  // one line to `out` saying why, when the prediction is there). Every entry
  // of the prediction's `folders` outside the source folder is dropped, the
  // others become `changed`; `subtrees` becomes `read_whole`.
  std::optional<repo::journal_scan::ChangeSet> change_set(std::FILE* out) const;

  // Compares the files the run read (`stats.changed_files`) with the
  // prediction, prints the result to `out`, writes the mark; true when the
  // journal missed a new or changed file.
  bool finish(const repo::Snapshot& saved, const repo::BackupStats& stats, std::FILE* out) &&;
};

// Change sets compare this many untouched folders with the disk.
inline constexpr std::uint64_t kSpotChecks = 20;
// Every this many journal-guided runs, one scans everything.
inline constexpr std::uint32_t kFullScanEvery = 30;

}  // namespace backup::usn
