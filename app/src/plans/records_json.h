// The JSON forms of the plan records.
//
// Compact form (history lines, plans and records inside command results): the
// members in declaration order with no white space. Pretty form (plans.json
// only): two spaces per level, one member or element per line, no line feed
// after the closing "]"; an empty list is "[]". Both are the shared writer's
// layouts (util/json_writer.h): strings escape '"', '\\' and the control
// characters only.
//
// The readers follow the reading rules of the store: exact keys, unknown keys
// skipped, duplicate keys refused, integers bounded by their field. Their
// failures read "message at line L column C", except `parse_new_plan` and
// `parse_plan_argument`, whose texts (for command arguments) carry no position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plans/records.h"
#include "util/error.h"

namespace plans {

std::string compact_json(const Plan& p);
std::string compact_json(const RunRecord& r);
std::string compact_json(const Schedule& s);
std::string compact_json(const Keep& k);
// Fails only for text that is not UTF-8 (plans.json is read back).
zub::Result<std::string> pretty_json(const std::vector<Plan>& plans);
// A JSON string literal as both forms write it.
std::string json_string(std::string_view s);
// The records as JSON values with their members in declaration order (for
// results that embed them).
nlohmann::ordered_json plan_json(const Plan& p);
nlohmann::ordered_json record_json(const RunRecord& r);

zub::Result<std::vector<Plan>> parse_plans(std::string_view text);
zub::Result<RunRecord> parse_run_record(std::string_view line);
zub::Result<NewPlan> parse_new_plan(std::string_view text);
zub::Result<Plan> parse_plan_argument(std::string_view text);

}  // namespace plans
