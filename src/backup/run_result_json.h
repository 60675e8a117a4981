// The "backup-run" object of `zub backup run --json`.
#pragma once

#include <nlohmann/json.hpp>

#include "backup/repo/backup_stats.h"
#include "backup/repo/snapshot.h"

namespace backup {

// Every key of the object (sorted by the writer): the run's counters, the
// snapshot object, `exit_code`, `secs` (a double, null when not finite), and
// `usn_missed` and `vss`, false while this build has no change journal or
// shadow copies.
nlohmann::json run_result_json(const repo::Snapshot& snapshot, const repo::BackupStats& stats, int exit_code,
                               double secs);

}  // namespace backup
