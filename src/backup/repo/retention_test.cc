/*
 * Tests the retention bucket functions at the edges around 1970, at week starts and on a leap day.
 * It checks the month and year buckets against a calendar walk over 800 years, then runs a table
 * of Retention::reasons cases. series numbers the snapshots seq 1, 2 and so on in the order given,
 * so a case can list times that go backward and show that each snapshot is compared with its newer
 * neighbour.
 */
#include "backup/repo/retention.h"

#include <gtest/gtest.h>

namespace backup::repo::prune {
namespace {

using Reasons = std::vector<std::vector<std::string>>;

std::vector<Snapshot> series(const std::vector<std::int64_t>& times) {
  std::vector<Snapshot> out;
  for (std::size_t i = 0; i < times.size(); ++i) {
    Snapshot s;
    s.seq = i + 1;
    s.time = times[i];
    out.push_back(s);
  }
  return out;
}

constexpr std::int64_t DAY = 86400;
// 20000 = 7 * 2857 + 1, and day 0 is a Thursday, so D is a Friday, which the weekly cases rely on.
constexpr std::int64_t D = 20000 * DAY;  // some UTC midnight

// Month bucket is year * 12 + month - 1: 1969-12 gives 23628 + 11 = 23639. For -3 * DAY - 1 the
// day is -4, and -4 + 3 = -1 floors to week -1.
TEST(RetentionBuckets, FloorDivisionBefore1970) {
  struct Case {
    std::int64_t t, hour, day, week, month, year;
  } cases[] = {
      {0, 0, 0, 0, 1970 * 12, 1970},          // Thursday 1970-01-01, week 0 began Monday 1969-12-29
      {-1, -1, -1, 0, 23639, 1969},           // 1969-12-31 23:59:59
      {-3 * DAY, -72, -3, 0, 23639, 1969},    // Monday 1969-12-29: still week 0
      {-3 * DAY - 1, -73, -4, -1, 23639, 1969},  // the Sunday before it
      {4 * DAY, 96, 4, 1, 1970 * 12, 1970},   // Monday 1970-01-05 begins week 1
      {951782400, 264384, 11016, 1574, 2000 * 12 + 1, 2000},  // 2000-02-29 (leap day)
      {-2208988800, -613608, -25567, -3652, 1900 * 12, 1900},  // 1900-01-01, a Monday
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hour_bucket(c.t), c.hour) << c.t;
    EXPECT_EQ(day_bucket(c.t), c.day) << c.t;
    EXPECT_EQ(week_bucket(c.t), c.week) << c.t;
    EXPECT_EQ(month_bucket(c.t), c.month) << c.t;
    EXPECT_EQ(year_bucket(c.t), c.year) << c.t;
  }
}

TEST(RetentionBuckets, MonthsMatchTheCalendarOverCenturies) {
  // every first of a month from 1600 to 2400 begins a new month bucket, and
  // its eve lies in the month before
  std::int64_t day = -135140;  // 1600-01-01
  std::int64_t expected = 1600 * 12;
  for (int y = 1600; y < 2400; ++y)
    for (int m = 1; m <= 12; ++m) {
      // Both sides of each boundary: the first second of the month and the second before it.
      ASSERT_EQ(month_bucket(day * DAY), expected) << y << "-" << m;
      ASSERT_EQ(month_bucket(day * DAY - 1), expected - 1) << y << "-" << m;
      ASSERT_EQ(year_bucket(day * DAY), y);
      // Gregorian leap rule: 1700, 1800, 1900, 2100, 2200 and 2300 are not leap years, but 2000
      // is.
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      day += lengths[m - 1];
      ++expected;
    }
}

// "prev moves on": with daily 1 the newest D is kept, D + DAY then changes the bucket but the
// count is reached, and the older D is a new change that is not kept. For -1, 0, 1: 1 and 0 share
// day 0, and -1 is day -1.
TEST(Retention, ReasonsTable) {
  struct Case {
    const char* what;
    Retention rules;
    std::vector<std::int64_t> times;
    Reasons want;
  } cases[] = {
      {"two in one day, one the next, daily 2",
       {.daily = 2},
       {D + 8 * 3600, D + 20 * 3600, D + DAY + 9 * 3600},
       {{}, {"daily"}, {"daily"}}},
      {"times going back, daily 3", {.daily = 3}, {D, D + DAY, D}, {{"daily"}, {"daily"}, {"daily"}}},
      {"hourly 1 and yearly 1 keep only the newest",
       {.hourly = 1, .yearly = 1},
       {D - 400 * DAY, D - 3 * DAY, D},
       {{}, {}, {"hourly", "yearly"}}},
      {"last 2 with every rule", {.last = 2, .hourly = 1, .daily = 1, .weekly = 1, .monthly = 1, .yearly = 1},
       {D, D + 1},
       {{"last"}, {"last", "hourly", "daily", "weekly", "monthly", "yearly"}}},
      {"last larger than the list", {.last = 9}, {D, D}, {{"last"}, {"last"}}},
      // D is a Friday: D + 3 days is a Monday
      {"weekly: a Sunday and the Monday after differ",
       {.weekly = 5},
       {D + 2 * DAY + 23 * 3600, D + 3 * DAY},
       {{"weekly"}, {"weekly"}}},
      {"weekly: a Monday and the Sunday after share a week",
       {.weekly = 5},
       {D + 3 * DAY, D + 9 * DAY + 23 * 3600},
       {{}, {"weekly"}}},
      {"prev moves on after the count is reached",
       {.daily = 1},
       {D, D + DAY, D},
       {{}, {}, {"daily"}}},
      {"time 0 and a negative time",
       {.daily = 3},
       {-1, 0, 1},
       {{"daily"}, {}, {"daily"}}},
      {"monthly keeps the newest of each month",
       {.monthly = 2},
       {D, D + 40 * DAY, D + 41 * DAY, D + 80 * DAY},
       {{}, {}, {"monthly"}, {"monthly"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rules.reasons(series(c.times)), c.want) << c.what;
}

// An empty list gives an empty result even with rules, and no rules gives one empty list per
// snapshot.
TEST(Retention, EmptyListAndNoRules) {
  EXPECT_TRUE(Retention{.daily = 3}.reasons({}).empty());
  EXPECT_EQ(Retention{}.reasons(series({1, 2})), (Reasons{{}, {}}));
  EXPECT_FALSE(Retention{}.any());
  EXPECT_TRUE(Retention{.yearly = 1}.any());
}

}  // namespace
}  // namespace backup::repo::prune
