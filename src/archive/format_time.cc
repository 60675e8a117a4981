/*
 * Turns seconds since 1970 into UTC date-and-minute text, or "-" for zero and negative times.
 */
#include <fmt/format.h>

#include "archive/archive.h"

namespace pack {

std::string format_time(std::int64_t seconds) {
  if (seconds < 1) return "-";
  const std::int64_t days = seconds / 86400;
  const std::int64_t sod = seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Trace for seconds = 1: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1,
  // month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", year, month, day, sod / 3600, sod % 3600 / 60);
}

}  // namespace pack
