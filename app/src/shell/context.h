// The application's configuration turned into one value at start: the
// default window icon decoded from the embedded 32 x 32 PNG, and a check that
// the page's files are there. Built once, by run_app, on a thread of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "util/error.h"

namespace shell {

inline constexpr int kIconSize = 32;

struct Context {
  // The default window icon: 32 x 32 RGBA, rows top to bottom (4,096 bytes).
  std::vector<std::uint8_t> icon_rgba;
};

// Fails when the icon does not decode to 32 x 32 or the start page is missing.
zub::Result<Context> generate_context();

// generate_context on a thread with an 8 MiB stack, waited for; fails also
// when that thread cannot be made.
zub::Result<Context> generate_context_on_own_thread();

}  // namespace shell
