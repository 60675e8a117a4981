// The human summary of a backup run and its timings line; the command line
// prints them on standard output when no JSON is asked for.
#pragma once

#include <string>

#include "backup/repo/backup_stats.h"
#include "backup/repo/snapshot.h"

namespace backup::repo {

// "snapshot #{} ({8 hex}) saved: {} files, {}", the read/new/stored line, and
// the lines of skipped files, streams and metadata failures when above 0.
std::string summary_text(const BackupStats& stats, const Snapshot& snapshot);

// "  time: read+chunk {:.2f}s, hash …, compress …, encrypt …, write+fsync …s".
std::string timings_text(const BackupStats& stats);

}  // namespace backup::repo
