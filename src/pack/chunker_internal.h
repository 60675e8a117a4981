// Internals of the chunker that its tests check.
#pragma once

#include <cstdint>
#include <span>

namespace pack {

// The gear table the rolling hash adds one entry of per byte.
std::span<const std::uint64_t, 256> gear_table();

}  // namespace pack
