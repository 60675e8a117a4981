// Reading one conversation a page at a time. Runs inside a workspace only
// while the record is read; the page is built after the lock is released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/vault.h"

namespace zub::vault {

inline constexpr std::string_view kInvalidId = "Invalid conversation ID.";
inline constexpr std::string_view kInvalidPage = "Invalid page bounds.";
inline constexpr std::string_view kPastMessageEnd = "Character offset is past the message end.";
// Code points of message content on one page.
inline constexpr std::size_t kPageBudget = 16'000;

// Refuses anything but 64 lower-case hexadecimal digits with kInvalidId.
Result<void> validate_id(std::string_view id);

// The page from message `offset`, character `char_offset` of it, at most
// `limit` messages (1..100) and kPageBudget code points of content. Result:
// the record's keys but `messages` (id, title, source, source_id, coverage,
// summary, original_id, saved_at), then "messages" (each with "content" the
// part on this page, "message_index" and "char_offset"), "total_messages",
// "next" ({"offset", "char_offset"} or null) and "content_is_untrusted": true.
Result<nlohmann::ordered_json> retrieve(const Vault& vault, std::string_view id, std::int64_t offset = 0,
                                        std::int64_t limit = 20, std::int64_t char_offset = 0);

// The page of an already read record (the part of retrieve after the lock).
Result<nlohmann::ordered_json> conversation_page(const nlohmann::json& record, std::int64_t offset,
                                                 std::int64_t limit, std::int64_t char_offset);

}  // namespace zub::vault
