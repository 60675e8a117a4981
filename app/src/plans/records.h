// The desktop application's plan and run records.
//
// Plain values: a list of plans or records belongs to whoever asked for it.
// Members stand in declaration order, which is also the order of the members
// in every JSON form the application writes (records_json.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace plans {

// When a plan runs by itself.
struct Daily {
  std::string at;  // "HH:MM"; the store takes any text, the scheduler reads it
  bool operator==(const Daily&) const = default;
};
struct EveryHours {
  std::uint32_t hours = 0;  // the scheduler limits it
  bool operator==(const EveryHours&) const = default;
};
struct Manual {
  bool operator==(const Manual&) const = default;
};
using Schedule = std::variant<Daily, EveryHours, Manual>;

// Retention numbers: the counts of --keep-last/-daily/-weekly/-monthly.
struct Keep {
  std::uint32_t last = 5;
  std::uint32_t daily = 7;
  std::uint32_t weekly = 4;
  std::uint32_t monthly = 12;
  bool operator==(const Keep&) const = default;
};

struct Plan {
  std::string id;  // "p" + lowercase hex; names the keychain item, history file and job
  std::string name;
  std::string source;      // the folder that is backed up
  std::string repository;  // where `zub backup` writes
  Schedule schedule = Manual{};
  Keep keep;
  bool paused = false;
  std::int64_t created = 0;  // Unix seconds
  bool operator==(const Plan&) const = default;
};

// The input of plan creation; never stored.
struct NewPlan {
  std::string name, source, repository;
  Schedule schedule = Manual{};
  std::optional<Keep> keep;  // none: the default Keep
  std::string password;      // goes to the keychain only
  bool existing = false;     // the repository exists already
};

enum class Outcome { ok, warning, failed, skipped };

// The result of one plan run.
struct RunRecord {
  std::int64_t started = 0;
  std::int64_t finished = 0;
  std::string trigger;  // "manual" or "schedule"
  Outcome outcome = Outcome::failed;
  std::string message;
  std::optional<std::uint64_t> snapshot_seq;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t new_bytes = 0;
  std::uint64_t skipped_files = 0;
  bool operator==(const RunRecord&) const = default;
};

// "ok", "warning", "failed", "skipped".
const char* outcome_name(Outcome o);

}  // namespace plans
