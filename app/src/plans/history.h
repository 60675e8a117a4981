// Run history: one JSON-lines file per plan, app_dir/history/ID.jsonl, oldest
// record first. Appends are one write(2) of the line and its line feed on a
// descriptor opened with O_APPEND, so runs of several processes never tear
// each other's lines. An id that cannot name a file (is_safe_plan_id) has no
// history: it reads empty and appends nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plans/records.h"

namespace plans {

// app_dir/history/ID.jsonl, or nothing for an unsafe id.
std::optional<std::string> history_path(const std::string& id);

// Up to `limit` records, newest first. Never fails: an unreadable file, or one
// that is not UTF-8 as a whole, is an empty history; a line that does not read
// as a record is skipped.
std::vector<RunRecord> read_history(const std::string& id, std::size_t limit);

// Appends the record; every failure is ignored.
void append_history(const std::string& id, const RunRecord& record);

}  // namespace plans
