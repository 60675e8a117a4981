/*
 * Renders a timespec as the UTC saved_at text described in saved_at.h, and stamps the platform
 * clock's current time in that form.
 */
#include "vault/saved_at.h"

#include <fmt/format.h>

#include "util/platform.h"

namespace zub::vault {

std::string format_saved_at(const struct timespec& utc) {
  struct tm parts {};
  const time_t seconds = utc.tv_sec;
  ::gmtime_r(&seconds, &parts);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // Nanoseconds are truncated, not rounded: 1,500,999 ns gives 1500 µs, written ".001500".
  const long micros = utc.tv_nsec / 1000;
  if (micros != 0) out += fmt::format(".{:06}", micros);
  out += "+00:00";
  return out;
}

std::string saved_at_now() { return format_saved_at(platform::current().now()); }

}  // namespace zub::vault
