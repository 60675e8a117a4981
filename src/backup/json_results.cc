/*
 * These functions convert snapshots, list results, verification and drill records into JSON
 * objects, and print one as a compact line. list_result_json builds on list_entry_json, which adds
 * a "protected" flag to the fields from snapshot_json.
 */
#include "backup/json_results.h"

#include <string>

#include "backup/output.h"
#include "backup/repo/hex_ids.h"
#include "util/json_writer.h"

namespace backup {

nlohmann::json snapshot_json(const repo::Snapshot& s) {
  nlohmann::json o = nlohmann::json::object();
  o["host"] = s.host;
  o["id"] = repo::hex(s.id);
  o["seq"] = s.seq;
  o["skipped"] = s.skipped;
  o["source"] = s.source;
  o["time"] = s.time;
  return o;
}

nlohmann::json list_entry_json(const repo::Snapshot& s, const repo::PackSet& protected_ids) {
  nlohmann::json o = snapshot_json(s);
  // Set to true exactly when the snapshot's id is in `protected_ids`.
  o["protected"] = protected_ids.contains(s.id);
  return o;
}

nlohmann::json verified_json(std::uint64_t seq, std::int64_t time) {
  nlohmann::json o = nlohmann::json::object();
  o["seq"] = seq;
  o["time"] = time;
  return o;
}

nlohmann::json last_drill_json(const repo::drill::LastDrill& d) {
  nlohmann::json o = nlohmann::json::object();
  o["bytes"] = d.bytes;
  o["files"] = d.files;
  o["full"] = d.full;
  o["seq"] = d.seq;
  o["time"] = d.time;
  return o;
}

nlohmann::json list_result_json(const std::vector<repo::Snapshot>& snapshots, const std::vector<std::string>& problems,
                                const repo::PackSet& protected_ids,
                                const std::optional<std::pair<std::uint64_t, std::int64_t>>& verified,
                                const std::optional<repo::drill::LastDrill>& last_drill) {
  nlohmann::json o = nlohmann::json::object();
  o["kind"] = "backup-list";
  // A missing drill is written as JSON null, so the key is always present.
  o["last_drill"] = last_drill ? last_drill_json(*last_drill) : nlohmann::json(nullptr);
  o["problems"] = nlohmann::json::array();
  for (const auto& p : problems) o["problems"].push_back(p);
  o["snapshots"] = nlohmann::json::array();
  for (const auto& s : snapshots) o["snapshots"].push_back(list_entry_json(s, protected_ids));
  // As with last_drill, the "verified" key is always present and is null when there is no record.
  o["verified"] = verified ? verified_json(verified->first, verified->second) : nlohmann::json(nullptr);
  return o;
}

zub::Result<void> print_json(const nlohmann::json& object) {
  // If writing fails, the error is returned and nothing is printed.
  const std::string text = ZUB_TRY(zub::json::write(object, zub::json::kCompact));
  // Each object goes out as a single line ending in a newline.
  write_out(text + "\n");
  return zub::ok();
}

}  // namespace backup
