// Constant tables the coefficient encoder and decoder share.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel {

// The 49 interior block indices (u, v ≥ 1) in zigzag order.
inline constexpr std::array<std::uint8_t, 49> INTERIOR_ORDER = {
    9,  17, 10, 11, 18, 25, 33, 26, 19, 12, 13, 20, 27, 34, 41, 49, 42, 35, 28, 21, 14, 15, 22, 29, 36,
    43, 50, 57, 58, 51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Class of the number of interior non-zeros not yet coded (entry 0 is never read).
inline constexpr std::array<std::uint8_t, 50> REMAINING_COUNT_BIN = {
    0, 0, 1, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

}  // namespace ostrel
