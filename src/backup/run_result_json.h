// The "backup-run" object of `zub backup run --json`.
#pragma once

#include <nlohmann/json.hpp>

#include "backup/repo/backup_stats.h"
#include "backup/repo/snapshot.h"

namespace backup {

// Every key of the object (sorted by the writer): the run's counters, the
// snapshot object, `exit_code`, `secs` (a double, null when not finite),
// `usn_missed` (the change-journal check missed a file) and `vss` (the run
// read a shadow copy).
// The exit code of a saved run: 3 when files were skipped, else 5 when the
// change journal missed a file, else 4 when the shadow-copy fallback read the
// live files, else 0.
int run_exit_code(bool skipped, bool usn_missed, bool vss_fallback);

nlohmann::json run_result_json(const repo::Snapshot& snapshot, const repo::BackupStats& stats, int exit_code,
                               double secs, bool usn_missed, bool vss);

}  // namespace backup
