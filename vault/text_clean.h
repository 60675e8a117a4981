// The cleaning rule shared by the file store and the PDF text program (which
// links nothing of the vault): U+0000..U+0008, U+000B..U+001F and U+007F
// become spaces (tab and line feed stay), white space goes from both ends,
// and the text is cut to `limit` characters of UTF-8. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zub::vault::files {

inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset of character number `n` of UTF-8 `s`; s.size() when past the end.
inline std::size_t utf8_char_offset(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_utf8_continuation(s[i])) {
      if (chars == n) return i;
      ++chars;
    }
  }
  return s.size();
}

// `s` cut to at most `max_bytes`, dropping a character cut in two at the end.
inline std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && is_utf8_continuation(s[end])) --end;
  return s.substr(0, end);
}

inline std::string clean_text(std::string_view in, std::size_t limit) {
  std::string s(in);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x08 || (u >= 0x0B && u <= 0x1F) || u == 0x7F) c = ' ';
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  const std::string_view kept = std::string_view(s).substr(b, e - b);
  return std::string(kept.substr(0, utf8_char_offset(kept, limit)));
}

}  // namespace zub::vault::files
