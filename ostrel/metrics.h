// Coding statistics that every partition result carries. The coefficient coders
// record no per-part counters; only the jobs' elapsed time is summed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>

namespace ostrel {

struct Metrics {
  // Per model part, two counters; empty in this system.
  std::map<std::uint16_t, std::array<std::uint64_t, 2>> components;
  std::chrono::nanoseconds worker_time{0};
};

}  // namespace ostrel
