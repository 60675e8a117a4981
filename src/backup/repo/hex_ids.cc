/*
 * Converts between 32-byte ids and their hex spellings: the 12-digit form that messages quote, and
 * strict 64-digit parsing that accepts either case.
 */
#include "backup/repo/hex_ids.h"

namespace backup::repo {

namespace {

// Returns -1 for any non-hex character so the caller rejects the whole text.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string short_hex(const Id& id) { return hex(id).substr(0, 12); }

// The length is checked first; each byte then takes two digits, high nibble first, so "a1" gives
// 0xA1.
std::optional<Id> parse_hex_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Id id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace backup::repo
