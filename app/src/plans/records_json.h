// The JSON forms of the plan records.
//
// Compact form (history lines, plans and records inside command results): the
// members in declaration order with no white space. Pretty form (plans.json
// only): two spaces per level, one member or element per line, no line feed
// after the closing "]"; an empty list is "[]". Strings escape '"', '\\', the
// control characters (\b \t \n \f \r, others as \u00xx) and nothing else.
//
// The readers follow the reading rules of the store: exact keys, unknown keys
// skipped, duplicate keys refused, integers bounded by their field. Their
// failures read "message at line L column C", except `parse_new_plan` and
// `parse_plan_argument`, whose texts (for command arguments) carry no position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plans/records.h"
#include "util/error.h"

namespace plans {

std::string compact_json(const Plan& p);
std::string compact_json(const RunRecord& r);
std::string compact_json(const Schedule& s);
std::string compact_json(const Keep& k);
std::string pretty_json(const std::vector<Plan>& plans);
// A JSON string literal as both forms write it.
std::string json_string(std::string_view s);

zub::Result<std::vector<Plan>> parse_plans(std::string_view text);
zub::Result<RunRecord> parse_run_record(std::string_view line);
zub::Result<NewPlan> parse_new_plan(std::string_view text);
zub::Result<Plan> parse_plan_argument(std::string_view text);

}  // namespace plans
