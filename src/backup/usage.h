// The usage text of `zub backup`.
#pragma once

#include <string_view>

namespace backup {

// The whole text, without a final line feed; error messages embed it after a
// blank line.
extern const std::string_view USAGE;

}  // namespace backup
