// Retention rules: which snapshots each --keep-* rule keeps.
//
// Buckets are computed from the snapshot time (signed Unix seconds, UTC) with
// division rounding toward negative infinity, so times before 1970 fall into
// the right hour, day, week (weeks begin on Monday 00:00 UTC), month and year
// of the proleptic Gregorian calendar. Pure computation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/repo/snapshot.h"

namespace backup::repo::prune {

struct Retention {
  std::uint64_t last = 0;  // 0: the rule is not given
  std::uint64_t hourly = 0;
  std::uint64_t daily = 0;
  std::uint64_t weekly = 0;
  std::uint64_t monthly = 0;
  std::uint64_t yearly = 0;

  // Whether any count is above 0.
  bool any() const { return (last | hourly | daily | weekly | monthly | yearly) != 0; }

  // One list of rule reasons ("last", "hourly", ... "yearly", in that order)
  // per snapshot; `snapshots` in ascending seq, the result in the same order.
  std::vector<std::vector<std::string>> reasons(const std::vector<Snapshot>& snapshots) const;
};

// The buckets of a time, exposed for tests.
std::int64_t hour_bucket(std::int64_t t);
std::int64_t day_bucket(std::int64_t t);
std::int64_t week_bucket(std::int64_t t);
std::int64_t month_bucket(std::int64_t t);
std::int64_t year_bucket(std::int64_t t);

}  // namespace backup::repo::prune
