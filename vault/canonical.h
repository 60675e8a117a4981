// The canonical JSON of everything the vault stores in a snapshot, and the
// identifier that names records by their bytes.
//
// Canonical form: keys in ascending byte order (code-point order for UTF-8),
// no white space at all, strings as UTF-8 with non-ASCII kept; only the quote,
// the backslash and U+0000..U+001F are escaped (\b \t \n \f \r short forms,
// others as \u00xx with lower-case hex); '/', U+007F, U+2028 and U+2029 as
// they are; whole numbers in plain decimal. This is the shared writer's
// canonical style. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault {

// The canonical bytes of `value`. Fails with kind invalid input for a text
// that is not well-formed UTF-8 (a lone surrogate kept by read_json included):
// such a value cannot be stored, so the save that holds it fails.
Result<std::string> encoded(const nlohmann::json& value);

// Lower-case hex SHA-256 of `bytes`: always 64 characters of 0-9 and a-f.
std::string identifier(std::string_view bytes);

}  // namespace zub::vault
