// Case-insensitive matching of the vault's texts and code-point arithmetic
// over UTF-8. Texts here are well-formed UTF-8 (records and file entries are
// validated when saved); ill-formed bytes never read out of range, ICU maps
// them to U+FFFD. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zub::vault {

// Full Unicode case folding with the default options (ß -> ss, ﬁ -> fi,
// İ -> i̇, ς -> σ), as UTF-8.
std::string fold_case(std::string_view text);

// `text` split at runs of white space: the Unicode White_Space characters and
// U+001C..U+001F. No empty terms.
std::vector<std::string> split_terms(std::string_view text);

// Number of code points.
std::size_t code_point_count(std::string_view text);

// Code points [begin, end) of `text`, both clamped to its length.
std::string_view code_point_slice(std::string_view text, std::size_t begin, std::size_t end);

}  // namespace zub::vault
