// Trimming by the Unicode White_Space property, as the application's texts
// are trimmed (names, archiver messages, tool output).
#pragma once

#include <string_view>

namespace plans {

// `text` (UTF-8) without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace plans
