// The journal-guided source scan: the fast alternative to the full input walk
// of a backup run when a change journal says which folders changed since the
// previous snapshot.
//
// Folders named in the change set (and folders without a subtree in the
// previous snapshot) are listed from the disk; every other folder's entries
// are copied from the previous snapshot's trees without touching the disk.
// Afterwards up to `spot_checks` of the untouched folders, drawn from the
// random source, are compared with the disk. Anything that shows the journal
// cannot be trusted refuses the scan with a reason, and the run walks the
// whole source instead.
//
// Runs on the calling thread and starts none; the change set and the trees
// are only read. "skipped: {}: {}" lines and "warning: not archived (...)"
// lines go to standard error as they occur and stay printed whatever the
// outcome.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "backup/journal/change_set.h"
#include "backup/repo/backup_stats.h"
#include "backup/repo/parent_cursor.h"
#include "backup/repo/tree.h"
#include "util/error.h"
#include "walk/walk.h"

namespace backup::repo::journal_scan {

// The input list in visiting order (unsorted) and what the scan did.
struct Done {
  std::vector<pack::InputFile> inputs;
  JournalInfo info;  // used, with the three counts
};

// The journal is not to be trusted for this run.
struct Refused {
  std::string reason;
};

// Done, Refused, or Failed: a previous tree that cannot be read, a source
// folder that cannot be listed, or a failed random source.
using Outcome = std::variant<Done, Refused, zub::Error>;

// Scans `source` (a folder, as handed to the backup run) against the previous
// snapshot whose root tree is `root`; `read_tree` reads and decodes one of its
// trees. Entries the scan skips add 1 each to `skipped`. A change set with a
// path that has a "." or ".." piece is refused before anything is read.
Outcome scan(const TreeReader& read_tree, const std::string& source, const Id& root, const ChangeSet& changes,
             std::uint64_t& skipped);

}  // namespace backup::repo::journal_scan
