#include "backup/repo/retention.h"

namespace backup::repo::prune {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct YearMonth {
  std::int64_t year;
  std::int64_t month;  // 1 to 12
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), by eras
// of 400 years so that negative days need no special case.
YearMonth civil_of(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                 // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                               // [0, 11], March first
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month};
}

}  // namespace

std::int64_t hour_bucket(std::int64_t t) { return floor_div(t, 3600); }
std::int64_t day_bucket(std::int64_t t) { return floor_div(t, 86400); }
// day 0 is a Thursday: +3 puts Monday at the start of a week
std::int64_t week_bucket(std::int64_t t) { return floor_div(day_bucket(t) + 3, 7); }
std::int64_t month_bucket(std::int64_t t) {
  const auto c = civil_of(day_bucket(t));
  return c.year * 12 + c.month - 1;
}
std::int64_t year_bucket(std::int64_t t) { return civil_of(day_bucket(t)).year; }

std::vector<std::vector<std::string>> Retention::reasons(const std::vector<Snapshot>& snapshots) const {
  const std::size_t n = snapshots.size();
  std::vector<std::vector<std::string>> out(n);
  if (n == 0) return out;
  for (std::size_t k = 0; k < n && k < last; ++k) out[n - 1 - k].push_back("last");
  struct Rule {
    std::uint64_t count;
    std::int64_t (*bucket)(std::int64_t);
    const char* reason;
  };
  const Rule rules[] = {{hourly, hour_bucket, "hourly"},
                        {daily, day_bucket, "daily"},
                        {weekly, week_bucket, "weekly"},
                        {monthly, month_bucket, "monthly"},
                        {yearly, year_bucket, "yearly"}};
  for (const auto& rule : rules) {
    if (rule.count == 0) continue;
    // each snapshot is compared with its newer neighbour, not with the last
    // one kept, so a bucket that comes back after another counts again
    std::int64_t prev = rule.bucket(snapshots[n - 1].time);
    out[n - 1].push_back(rule.reason);
    std::uint64_t kept = 1;
    for (std::size_t k = n - 1; k-- > 0;) {
      const std::int64_t b = rule.bucket(snapshots[k].time);
      if (b == prev) continue;
      prev = b;
      if (kept < rule.count) {
        out[k].push_back(rule.reason);
        ++kept;
      }
    }
  }
  return out;
}

}  // namespace backup::repo::prune
