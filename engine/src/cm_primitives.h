// Numeric building blocks of the context-mixing model: the logistic knots,
// squash and its inverse stretch, adaptive bit counters and the hash finisher.
//
// Every number here is part of the ZUCM stream format: encoder and decoder only
// agree because both compute these values bit for bit.
#pragma once

#include <array>
#include <cstdint>

namespace zub_cm {

// 4096 / (1 + e^(-(i - 16) / 2)), rounded: the logistic curve at 33 points
// spaced 128 apart over the stretched domain -2048..2048.
inline constexpr std::array<std::int32_t, 33> kKnots = {
    1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,
    311,  488,  747,  1102, 1546, 2048, 2550, 2994, 3349, 3608, 3785,
    3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};

// Stretched value (-2047..2047) to a 12-bit probability, by linear
// interpolation between the knots.
inline std::int32_t squash(std::int32_t d) {
  const std::int32_t hi = d >> 7;
  const std::int32_t lo = d & 127;
  return ((128 - lo) * kKnots[hi + 16] + lo * kKnots[hi + 17] + 64) >> 7;
}

// The inverse of squash over all 4096 probabilities.
struct StretchTable {
  std::array<std::int16_t, 4096> v;
};

// Built on first use, once per process, safe when threads race to it.
const StretchTable& stretch_table();

// 131072 / (2j + 3): the learning rate of a counter that has seen j bits.
inline constexpr std::array<std::uint32_t, 1024> kRecip = [] {
  std::array<std::uint32_t, 1024> r{};
  for (std::uint32_t j = 0; j < 1024; ++j) r[j] = 131072 / (2 * j + 3);
  return r;
}();

// A counter: upper 22 bits the probability of a 1, lower 10 bits how many
// bits it has seen (capped by a per-table limit). Starts at one half, count 0.
inline constexpr std::uint32_t kCounterInit = 0x80000000u;
inline constexpr std::uint32_t kLimitDirect = 1023;  // direct tables, maps
inline constexpr std::uint32_t kLimitSlot = 255;     // hashed context slots

inline std::uint32_t counter_next(std::uint32_t v, int y, std::uint32_t limit) {
  std::int64_t p22 = v >> 10;
  std::uint32_t c = v & 1023;
  const std::int64_t target = y ? 4194303 : 0;
  p22 += (static_cast<std::int64_t>(kRecip[c]) * (target - p22)) >> 16;
  if (c < limit) ++c;
  return (static_cast<std::uint32_t>(p22) << 10) | c;
}

// A counter's 12-bit probability.
inline std::uint32_t counter_p12(std::uint32_t v) { return v >> 20; }

// Hash finisher applied to every context.
inline std::uint32_t fin(std::uint32_t x) {
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 13;
  return x;
}

inline constexpr std::uint32_t kP2 = 0x85EBCA77u;
inline constexpr std::uint32_t kP3 = 0xC2B2AE3Du;
inline constexpr std::uint32_t kG = 0x9E3779B1u;

}  // namespace zub_cm
