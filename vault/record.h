// Conversations as callers hand them in, their validation, their stored form,
// the conversation id and the stored record.
//
// Rules (lengths count Unicode code points; texts are JSON strings only and
// nothing is trimmed; any key not listed is refused):
//   Message:      role 1..40, content 0..1,000,000, timestamp text or null
//                 (default null)
//   Conversation: title 1..500, source 1..100, source_id text or null with at
//                 most 500, coverage one of the three words (default
//                 "provided_messages"), messages 1..10,000 entries, summary
//                 text or null with at most 20,000 (default null)
// Every text must also be well-formed UTF-8: a lone surrogate kept by
// read_json is refused here, naming its field.
//
// The stored form is the object with all six fields (nulls written), each
// message with its three; the id and the record are computed from it, so a
// field left out and the same field given as its default give the same bytes.
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault {

// How complete the saved content is.
enum class Coverage {
  provided_messages,  // messages an AI client supplied
  summary_only,       // a summary
  imported_export,    // read from an export by the import reader
};

// "provided_messages", "summary_only", "imported_export".
std::string_view coverage_text(Coverage c);
// The Coverage named exactly by `text`; nothing for any other text.
std::optional<Coverage> coverage_from_text(std::string_view text);

struct Message {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
};

struct Conversation {
  std::string title;
  std::string source;
  std::optional<std::string> source_id;
  Coverage coverage = Coverage::provided_messages;
  std::vector<Message> messages;
  std::optional<std::string> summary;
};

// Largest counts and lengths the rules allow.
inline constexpr std::size_t kMaxMessages = 10'000;
inline constexpr std::size_t kMaxRole = 40;
inline constexpr std::size_t kMaxContent = 1'000'000;
inline constexpr std::size_t kMaxTitle = 500;
inline constexpr std::size_t kMaxSource = 100;
inline constexpr std::size_t kMaxSourceId = 500;
inline constexpr std::size_t kMaxSummary = 20'000;

// A Conversation from a JSON object (the MCP tool argument, the relay's save
// request, a plain JSON import). Fails with kind invalid input and a text that
// names every offending field (up to ten) and the rule it broke, e.g.
// "invalid conversation: messages[0].role: must have 1 to 40 characters (has
// 41); tags: is not an allowed field".
Result<Conversation> conversation_from_json(const nlohmann::json& value);

// The same rules for a Conversation built directly (the import reader).
Result<void> validate(const Conversation& conversation);

// The stored form (all fields, nulls included).
nlohmann::json stored_form(const Conversation& conversation);

// The conversation id: identifier of the canonical bytes of
// {"conversation": stored form, "original_id": original_id or null}.
// Fails only when a text is not valid UTF-8.
Result<std::string> conversation_id(const Conversation& conversation, const std::optional<std::string>& original_id);

// The record stored as conversations/<id>.json: the stored form plus `id`,
// `original_id` (or null) and `saved_at` (see saved_at.h).
nlohmann::json conversation_record(const Conversation& conversation, std::string_view id,
                                   const std::optional<std::string>& original_id, std::string_view saved_at);

}  // namespace zub::vault
