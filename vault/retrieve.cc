/*
 * Reads one stored conversation a page at a time. validate_id rejects malformed ids before any
 * storage is touched. retrieve reads the record inside a workspace and closes it.
 * conversation_page then builds the page from the record alone. The page is bounded by a message
 * count and by kPageBudget code points, and its "next" field tells the caller where to continue.
 */
#include "vault/retrieve.h"

#include <algorithm>

#include "vault/folding.h"
#include "vault/stored_record.h"
#include "vault/workspace.h"

namespace zub::vault {

Result<void> validate_id(std::string_view id) {
  // Exactly 64 characters, lower-case hex only, so upper-case digits and path characters such as
  // "/" are refused.
  const bool ok = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) return Error::invalid_input(std::string(kInvalidId));
  return {};
}

Result<nlohmann::ordered_json> conversation_page(const nlohmann::json& record, std::int64_t offset,
                                                 std::int64_t limit, std::int64_t char_offset) {
  // Repeats retrieve's bounds check because conversation_page is also called directly, for example
  // by the tests.
  if (offset < 0 || limit < 1 || limit > 100 || char_offset < 0) return Error::invalid_input(std::string(kInvalidPage));
  const auto m = record.find("messages");
  if (m == record.end() || !m->is_array()) return Error::invalid_data("the conversation record has no message list");
  const auto& messages = *m;
  const std::size_t count = messages.size();
  nlohmann::ordered_json page;
  // Fixed key order; a key missing from the record becomes null rather than being left out.
  for (const char* key : {"id", "title", "source", "source_id", "coverage", "summary", "original_id", "saved_at"}) {
    const auto it = record.find(key);
    page[key] = it != record.end() ? *it : nlohmann::json(nullptr);
  }
  auto out = nlohmann::ordered_json::array();
  std::size_t budget = kPageBudget;
  std::size_t next_index = static_cast<std::size_t>(offset);
  std::size_t next_char = static_cast<std::size_t>(char_offset);
  // Clamped to the message count, so an offset at or past the end runs no iterations and yields an
  // empty list with next null.
  const std::size_t end = std::min<std::size_t>(count, static_cast<std::size_t>(offset) + static_cast<std::size_t>(limit));
  for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
    const auto& msg = messages[i];
    if (!msg.is_object() || !msg.contains("content") || !msg["content"].is_string()) {
      return Error::invalid_data("a message of the conversation record has no content");
    }
    const std::string& content = msg["content"].get_ref<const std::string&>();
    // char_offset applies only to the first message on the page; later messages start at character
    // 0.
    const std::size_t start = i == static_cast<std::size_t>(offset) ? static_cast<std::size_t>(char_offset) : 0;
    const std::size_t length = code_point_count(content);
    // start equal to length is allowed and yields an empty part. For example, offset 5 in "there"
    // gives content "" and, as the last message, next null.
    if (start > length) return Error::invalid_input(std::string(kPastMessageEnd));
    // Example: a 40,000-character message at 0 takes 16,000, leaving budget 0. The break below
    // then sets next to (0, 16,000).
    const std::size_t taken = std::min(budget, length - start);
    nlohmann::ordered_json item;
    item["role"] = msg.value("role", nlohmann::json(nullptr));
    item["content"] = std::string(code_point_slice(content, start, start + taken));
    item["timestamp"] = msg.value("timestamp", nlohmann::json(nullptr));
    item["message_index"] = i;
    item["char_offset"] = start;
    out.push_back(std::move(item));
    budget -= taken;
    // The message was cut by the budget, so next points back into it at the first character not
    // sent.
    if (start + taken < length) {
      next_index = i;
      next_char = start + taken;
      break;
    }
    next_index = i + 1;
    next_char = 0;
    // The budget ran out exactly at a message end, so next is the following message at character
    // 0.
    if (budget == 0) break;
  }
  page["messages"] = std::move(out);
  page["total_messages"] = count;
  if (next_index < count) {
    page["next"] = {{"offset", next_index}, {"char_offset", next_char}};
  } else {
    page["next"] = nullptr;
  }
  page["content_is_untrusted"] = true;
  return page;
}

Result<nlohmann::ordered_json> retrieve(const Vault& vault, std::string_view id, std::int64_t offset,
                                        std::int64_t limit, std::int64_t char_offset) {
  ZUB_TRY(validate_id(id));
  if (offset < 0 || limit < 1 || limit > 100 || char_offset < 0) return Error::invalid_input(std::string(kInvalidPage));
  nlohmann::json record;
  {
    // The workspace lives only in this block, so it is closed before the page is built.
    auto ws = ZUB_TRY(workspace(vault));
    record = ZUB_TRY(read_record(ws.path(), std::string(id)));
    ZUB_TRY(ws.close());
  }
  return conversation_page(record, offset, limit, char_offset);
}

}  // namespace zub::vault
