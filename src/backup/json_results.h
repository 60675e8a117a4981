// The JSON results of `zub backup init`, `run` and `list` with --json: one
// compact object with sorted keys and a line feed on standard output (the
// shared writer's compact form: quote, backslash and control characters
// escaped, non-ASCII as it is, doubles in their shortest round-trip form).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/repo/local_state.h"
#include "backup/repo/location_map.h"
#include "backup/repo/snapshot.h"
#include "util/error.h"

namespace backup {

// host, id (64 hex digits), seq, skipped, source, time.
nlohmann::json snapshot_json(const repo::Snapshot& snapshot);
// snapshot_json with "protected".
nlohmann::json list_entry_json(const repo::Snapshot& snapshot, const repo::PackSet& protected_ids);
// seq, time.
nlohmann::json verified_json(std::uint64_t seq, std::int64_t time);
// bytes, files, full, seq, time.
nlohmann::json last_drill_json(const repo::drill::LastDrill& drill);

// {"kind":"backup-list","last_drill":…,"problems":[…],"snapshots":[…],"verified":…}
nlohmann::json list_result_json(const std::vector<repo::Snapshot>& snapshots, const std::vector<std::string>& problems,
                                const repo::PackSet& protected_ids,
                                const std::optional<std::pair<std::uint64_t, std::int64_t>>& verified,
                                const std::optional<repo::drill::LastDrill>& last_drill);

// The object in the compact form and a line feed, on standard output.
zub::Result<void> print_json(const nlohmann::json& object);

}  // namespace backup
