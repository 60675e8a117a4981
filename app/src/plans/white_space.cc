#include "plans/white_space.h"

#include <cstdint>

namespace plans {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at s[i] and its length; invalid bytes count as a
// one-byte non-space.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (need == 0 || i + need >= s.size()) return 0xFFFFFFFF;
  std::uint32_t v = c & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFFFFFF;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  len = need + 1;
  return v;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // from the front
  while (!text.empty()) {
    std::size_t len;
    const std::uint32_t c = decode_at(text, 0, len);
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  // from the back: find the start of the last code point
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::size_t len;
    const std::uint32_t c = decode_at(text, start, len);
    if (start + len != text.size() || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace plans
