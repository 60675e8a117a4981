// Searching the vault's conversations and saved files. There is no index:
// every record and the whole files index are read, folded and matched.
// Runs inside one workspace; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/vault.h"

namespace zub::vault {

inline constexpr std::string_view kSearchBounds = "Use a query <=500 characters, limit 1..50, and offset >=0.";
inline constexpr std::size_t kMaxQuery = 500;
inline constexpr std::size_t kExcerptBefore = 80;
inline constexpr std::size_t kExcerptAfter = 320;

// Terms: the case-folded query split at white space (see folding.h); a
// record matches when each term is a substring of its folded display text
// (title, summary, message contents, joined with line feeds; a file entry's
// title, name, description and text). Matches of both kinds sorted together
// by saved_at, then id, descending; the page from `offset`, at most `limit`.
// Result: {"total", "results", "next_offset"}. A conversation match:
// {"id", "title", "source", "saved_at", "coverage", "message_count",
// "excerpt"}; a file match: {"kind": "file", "id", "file_id", "title" (the
// name when empty), "name", "mime", "size", "saved_at", "excerpt"}. The
// excerpt is up to 80 code points before the first hit and 320 from it, both
// clamped to the display text. Excerpts are untrusted data.
Result<nlohmann::ordered_json> search(const Vault& vault, std::string_view query, std::int64_t limit = 10,
                                      std::int64_t offset = 0);

}  // namespace zub::vault
