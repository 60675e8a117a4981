// Reading JSON that reaches the vault helper from outside: MCP requests, relay
// messages, import files, `zub` output and keychain values.
//
// Standard JSON only (RFC 8259): no NaN, Infinity, comments, trailing commas or
// byte-order mark; raw text must be well-formed UTF-8 and control characters
// must be escaped. Arrays and objects may nest at most `max_depth` levels
// ("[[1]]" is two); the parser recurses at most that deep. Of a key given twice
// the last value is kept. Whole numbers become integers when they fit 64 bits,
// other numbers doubles (one out of the double range is refused).
//
// A \u escape of a lone UTF-16 surrogate is kept as that code point, in the
// generalized UTF-8 form (three bytes ED A0..BF xx). Such a text is not valid
// UTF-8: record validation and `encoded` refuse it, so a save that holds one
// fails with a clear error instead of losing the message or the whole request.
//
// Errors have kind invalid data: "JSON nests deeper than {max_depth} levels (at
// byte {offset})" or "JSON is not valid at byte {offset}: {reason}". They never
// quote the text, so a secret being read is not echoed. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault {

// Nesting allowed by default: far more than any message the vault reads needs.
inline constexpr std::size_t kMaxJsonDepth = 64;

Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace zub::vault
