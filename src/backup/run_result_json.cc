/*
 * Picks the exit code of a saved backup run and builds its "backup-run" JSON object from the run's
 * counters, the snapshot, that exit code, the elapsed seconds and the journal and shadow flags.
 * The caller computes run_exit_code first and passes its result in as exit_code.
 */
#include "backup/run_result_json.h"

#include <cmath>

#include "backup/json_results.h"

namespace backup {

// The order of the checks sets the precedence: skipped (3), then a missed journal change (5), then
// the fallback (4). Example: missed and fallback together give 5.
int run_exit_code(bool skipped, bool usn_missed, bool vss_fallback) {
  if (skipped) return 3;
  if (usn_missed) return 5;
  if (vss_fallback) return 4;
  return 0;
}

nlohmann::json run_result_json(const repo::Snapshot& snapshot, const repo::BackupStats& s, int exit_code,
                               double secs, bool usn_missed, bool vss) {
  nlohmann::json o = nlohmann::json::object();
  o["bytes"] = s.bytes;
  o["bytes_read"] = s.bytes_read;
  o["exit_code"] = exit_code;
  o["files"] = s.files;
  o["kind"] = "backup-run";
  o["meta_failures"] = s.meta_failures;
  o["new_bytes"] = s.new_bytes;
  o["packs"] = s.packs;
  // NaN or infinity cannot be written as a JSON number, so they become null.
  o["secs"] = std::isfinite(secs) ? nlohmann::json(secs) : nlohmann::json(nullptr);
  o["skipped"] = s.skipped;
  o["snapshot"] = snapshot_json(snapshot);
  o["stored_bytes"] = s.stored_bytes;
  o["streams"] = s.streams;
  o["unchanged"] = s.unchanged;
  o["usn_missed"] = usn_missed;
  o["vss"] = vss;
  return o;
}

}  // namespace backup
