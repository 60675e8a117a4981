#include "backup/run_result_json.h"

#include <cmath>

#include "backup/json_results.h"

namespace backup {

nlohmann::json run_result_json(const repo::Snapshot& snapshot, const repo::BackupStats& s, int exit_code,
                               double secs) {
  nlohmann::json o = nlohmann::json::object();
  o["bytes"] = s.bytes;
  o["bytes_read"] = s.bytes_read;
  o["exit_code"] = exit_code;
  o["files"] = s.files;
  o["kind"] = "backup-run";
  o["meta_failures"] = s.meta_failures;
  o["new_bytes"] = s.new_bytes;
  o["packs"] = s.packs;
  o["secs"] = std::isfinite(secs) ? nlohmann::json(secs) : nlohmann::json(nullptr);
  o["skipped"] = s.skipped;
  o["snapshot"] = snapshot_json(snapshot);
  o["stored_bytes"] = s.stored_bytes;
  o["streams"] = s.streams;
  o["unchanged"] = s.unchanged;
  o["usn_missed"] = false;
  o["vss"] = false;
  return o;
}

}  // namespace backup
