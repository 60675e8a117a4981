// What one vault snapshot holds, at its root (the workspace folder):
//   vault.json         the marker {"format":"zub-chat-vault","version":1}, 39
//                      canonical bytes
//   conversations/     one record per conversation, "<id>.json" (canonical)
//   originals/         each imported source file as read, "<file id>.bin"
//   files-index.json   once a file was saved: an object keyed by file id
//                      whose values are FileEntry objects (canonical)
// Both folders exist in every snapshot, possibly empty. Nothing is ever
// deleted: each snapshot holds all that the one before it held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault {

inline constexpr std::string_view kMarkerFile = "vault.json";
inline constexpr std::string_view kConversationsDir = "conversations";
inline constexpr std::string_view kOriginalsDir = "originals";
inline constexpr std::string_view kFilesIndex = "files-index.json";

// The marker's canonical bytes (always 39).
inline constexpr std::string_view kMarkerBytes = R"({"format":"zub-chat-vault","version":1})";

// The marker object.
nlohmann::json marker();

// "conversations/<id>.json" and "originals/<id>.bin", relative to the workspace.
std::string conversation_path(std::string_view id);
std::string original_path(std::string_view id);

// One entry of files-index.json.
struct FileEntry {
  std::string file_id;      // identifier of the file's bytes
  std::string name;         // cleaned file name, 1..200 characters
  std::string mime;         // "image/png", "image/jpeg", "image/gif", "image/webp", "application/pdf"
  std::uint64_t size = 0;   // bytes
  std::string title;        // cleaned, at most 200 characters, possibly empty
  std::string description;  // cleaned, at most 2,000 characters, possibly empty
  std::string text;         // PDF text, at most 512,000 UTF-8 bytes; empty otherwise
  std::string saved_at;     // see saved_at.h
};

nlohmann::json file_entry_json(const FileEntry& entry);

// An entry read back from a snapshot: exactly the eight keys, texts where
// texts belong and a whole number for size. Other shapes fail with kind
// invalid data naming the key.
Result<FileEntry> file_entry_from_json(const nlohmann::json& value);

}  // namespace zub::vault
