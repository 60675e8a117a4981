// Reading JSON text that came from a file or a peer. The nesting of arrays and
// objects is checked before any value is built, so hostile depth costs one pass
// over the bytes and no recursion.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::json {

// One JSON value; white space may surround it, nothing else may follow (a
// byte-order mark neither). Arrays and objects may nest `max_depth` levels
// ("[[1]]" is two). Strings must be well-formed UTF-8 with no lone surrogate
// escape. Of a key given twice in one object the last value is kept. Errors, all
// of kind invalid data: "JSON nests deeper than {max_depth} levels (at byte
// {offset})", "JSON text begins with a byte-order mark", or the parser's "parse
// error at line {l}, column {c}: ..." text, which quotes the token it stopped in:
// do not show it for text that holds a secret.
Result<nlohmann::json> parse_limited(std::string_view text, std::size_t max_depth);

// The same, keeping object members in the order of the text.
Result<nlohmann::ordered_json> parse_limited_ordered(std::string_view text, std::size_t max_depth);

}  // namespace zub::json
