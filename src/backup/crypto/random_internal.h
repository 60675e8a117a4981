// Test hook of the random source (see testing.h for the scoped form).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace backup::crypto::internal {

// Called once per request of at most kRandomRequestMax bytes in place of
// getrandom(2); returns false to make the request fail.
using RandomHook = std::function<bool(std::span<std::uint8_t>)>;

// Installs `hook` (an empty one restores the operating system) and returns the
// previous one. Not for concurrent use with fill_random: tests only.
RandomHook set_random_hook(RandomHook hook);

}  // namespace backup::crypto::internal
