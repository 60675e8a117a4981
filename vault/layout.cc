/*
 * Builds the vault's fixed marker object and its record paths, and converts a files-index entry to
 * JSON and back. The reader checks each text field, then size, then the key count, so a missing or
 * mistyped key is named before extra keys are reported.
 */
#include "vault/layout.h"

#include <fmt/format.h>

namespace zub::vault {

nlohmann::json marker() { return {{"format", "zub-chat-vault"}, {"version", 1}}; }

std::string conversation_path(std::string_view id) { return fmt::format("{}/{}.json", kConversationsDir, id); }

std::string original_path(std::string_view id) { return fmt::format("{}/{}.bin", kOriginalsDir, id); }

nlohmann::json file_entry_json(const FileEntry& e) {
  return {{"description", e.description}, {"file_id", e.file_id}, {"mime", e.mime},   {"name", e.name},
          {"saved_at", e.saved_at},       {"size", e.size},       {"text", e.text},   {"title", e.title}};
}

Result<FileEntry> file_entry_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return Error::invalid_data("a files-index entry is not an object");
  FileEntry e;
  const std::pair<const char*, std::string*> texts[] = {
      {"description", &e.description}, {"file_id", &e.file_id}, {"mime", &e.mime},  {"name", &e.name},
      {"saved_at", &e.saved_at},       {"text", &e.text},       {"title", &e.title}};
  for (const auto& [key, field] : texts) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) {
      return Error::invalid_data(fmt::format("a files-index entry has no text \"{}\"", key));
    }
    *field = it->get<std::string>();
  }
  const auto size = v.find("size");
  // A float is refused even if it is whole, and a signed integer only counts when it is not
  // negative.
  if (size == v.end() || !(size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0))) {
    return Error::invalid_data("a files-index entry has no whole number \"size\"");
  }
  e.size = size->get<std::uint64_t>();
  // All eight keys were found above, so a count of 8 means no extra key; one more key, for example
  // "note", makes 9 and is refused.
  if (v.size() != 8) return Error::invalid_data("a files-index entry has keys beyond its eight");
  return e;
}

}  // namespace zub::vault
