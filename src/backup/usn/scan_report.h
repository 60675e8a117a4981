// The journal-scan line that `zub backup run --usn` prints after the backup.
#pragma once

#include <string>

#include "backup/repo/backup_stats.h"

namespace backup::usn {

// "journal scan: ..." with the three counts when the run used the scan,
// "journal scan refused (...); everything was scanned" when it was refused,
// else nothing (no change set reached the run). Ends with a line feed.
std::string scan_report(const repo::JournalInfo& journal);

}  // namespace backup::usn
