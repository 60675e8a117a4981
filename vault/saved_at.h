// The `saved_at` time text of records and file entries: UTC as
// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", with the point and the six fraction
// digits left out when the microseconds are exactly zero. Texts of years
// 0001..9999 sort in time order.
#pragma once

#include <ctime>
#include <string>

namespace zub::vault {

// `utc` (seconds and nanoseconds since the epoch) truncated to microseconds.
std::string format_saved_at(const struct timespec& utc);

// The platform's wall clock now, in that form.
std::string saved_at_now();

}  // namespace zub::vault
