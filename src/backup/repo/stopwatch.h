// Elapsed seconds on the monotonic clock, for the run's timing fields.
#pragma once

#include "util/platform.h"

namespace backup::repo {

class Stopwatch {
 public:
  Stopwatch() : start_(zub::platform::current().monotonic()) {}
  double seconds() const {
    const auto now = zub::platform::current().monotonic();
    return static_cast<double>(now.tv_sec - start_.tv_sec) + static_cast<double>(now.tv_nsec - start_.tv_nsec) / 1e9;
  }

 private:
  struct timespec start_;
};

}  // namespace backup::repo
