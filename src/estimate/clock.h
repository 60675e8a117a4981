// Elapsed seconds on the monotonic clock, for the measuring commands.
#pragma once

#include <ctime>

#include "util/platform.h"

namespace estimate {

inline struct timespec clock_now() { return zub::platform::current().monotonic(); }

// Seconds from `start` to now; an interval that comes out negative counts 0.
inline double seconds_since(const struct timespec& start) {
  const struct timespec now = clock_now();
  const double s =
      static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
  return s > 0 ? s : 0.0;
}

}  // namespace estimate
