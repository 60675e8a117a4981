// Reading a conversation record back out of a workspace.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault {

inline constexpr std::string_view kConversationNotFound = "Conversation not found.";

// The record file at `path` (a JSON object), capped a little above the
// largest record a save can write. Its texts stay untrusted data.
Result<nlohmann::json> read_record_file(const std::string& path);

// The record of conversation `id` in the workspace at `root`;
// kConversationNotFound (kind not found) when there is none.
Result<nlohmann::json> read_record(const std::string& root, const std::string& id);

}  // namespace zub::vault
