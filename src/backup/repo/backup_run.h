// The backup run and the restore on an opened repository: the two ends of the
// product's main road.
//
// backup takes the writer lock for its whole run and commits in one order:
// packs as they fill, then one index segment (only when a blob was stored),
// then the snapshot object, then the local state, so a snapshot never names a
// blob whose pack and index entry were not stored before it. The parent is the
// snapshot with the highest sequence number, whatever its host or source
// (sequence numbers are global), so runs that alternate between two sources
// reuse nothing from each other; their chunks still deduplicate.
// restore_with takes no lock. Both run on the calling thread (the pack writer
// may upload on more).
#pragma once

#include <string>
#include <vector>

#include "backup/repo/backup_stats.h"
#include "backup/repo/blob_read.h"
#include "backup/repo/repo.h"
#include "backup/repo/restore.h"
#include "backup/repo/snapshot.h"
#include "util/error.h"

namespace backup::repo {

struct BackupResult {
  Snapshot snapshot;  // with its id
  BackupStats stats;
};

// Saves one snapshot of `source` (a folder or a file). Unreadable entries
// print "skipped: {}: {}", are left out and counted; when the local state
// cannot be written after the snapshot was stored, a warning says so and the
// run still succeeds. Any other failure is returned and no snapshot is saved.
zub::Result<BackupResult> backup(Repo& repo, const std::string& source, const std::string& host,
                                 BackupOptions options);

// Loads the index, then restores `snapshot` (see restore.h).
zub::Result<RestoreCounts> restore_with(Repo& repo, const Snapshot& snapshot, const std::string& destination,
                                        const std::vector<std::string>& files, const RestoreOptions& options);

// A reader of the repository's blobs over `index`.
BlobSource blob_source(Repo& repo, const LocationMap& index);

}  // namespace backup::repo
