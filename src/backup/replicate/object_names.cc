/*
 * Sorts stored object names into the four copied kinds by checking their exact shape, and maps
 * each kind to its folder prefix and its word for messages. kind_of tests the pack shape first,
 * then each other prefix in turn; a name that starts with a known prefix but breaks its shape gets
 * nothing and is not tried against any later prefix.
 */
#include "backup/replicate/object_names.h"

namespace backup::repo::replicate {

namespace {

// Checks the size before the characters, and only 0-9 and a-f count as digits, so upper-case hex
// fails.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

std::string_view prefix_of(Kind kind) {
  switch (kind) {
    case Kind::Pack: return "packs/";
    case Kind::IndexSegment: return "index/";
    case Kind::Snapshot: return "snapshots/";
    case Kind::Pin: return "pins/";
  }
  return "";
}

std::string_view word_of(Kind kind) {
  switch (kind) {
    case Kind::Pack: return "pack";
    case Kind::IndexSegment: return "index segment";
    case Kind::Snapshot: return "snapshot";
    case Kind::Pin: return "pin";
  }
  return "";
}

std::optional<Kind> kind_of(std::string_view name) {
  if (starts_with(name, "packs/")) {
    // Drops the six characters of "packs/": a well-formed pack leaves two folder digits, a slash
    // and 64 digits, 67 characters in all.
    const std::string_view rest = name.substr(6);
    // "ab/" + 64 digits that begin with "ab"
    if (rest.size() != 67 || rest[2] != '/') return std::nullopt;
    const std::string_view id = rest.substr(3);
    // The folder must repeat the id's first two digits, so "3f/3f…" passes and "3e/3f…" does not.
    if (!is_lower_hex(id, 64) || rest.substr(0, 2) != id.substr(0, 2)) return std::nullopt;
    return Kind::Pack;
  }
  for (const Kind k : {Kind::IndexSegment, Kind::Snapshot, Kind::Pin}) {
    const std::string_view p = prefix_of(k);
    if (starts_with(name, p)) return is_lower_hex(name.substr(p.size()), 64) ? std::optional<Kind>(k) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace backup::repo::replicate
