// Writing one conversation to a plaintext file of the user's choice. The file
// is plaintext by design; it is created exclusively (an existing name, a
// symbolic link included, is never followed or replaced) with the user's
// umask. Runs inside one workspace; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/vault.h"

namespace zub::vault {

inline constexpr std::string_view kNoOriginal = "This conversation has no imported source file.";

// The bytes of `record` in `format`: "json" (two-space indented, keys in
// the record's order, non-ASCII raw, no final line feed), "original" (not
// here: it needs the vault) or anything else as the Markdown text ending in
// one line feed.
Result<std::string> export_json(const nlohmann::json& record);
std::string export_markdown(const nlohmann::json& record);

// Writes conversation `id` to `destination` in `format` ("json", "markdown"
// or "original"). Result: {"path": the destination as an absolute path with
// links resolved, "bytes", "plaintext": true}. An existing destination fails
// with the system's text and is left as it was.
Result<nlohmann::ordered_json> export_conversation(const Vault& vault, std::string_view id,
                                                   const std::string& destination, std::string_view format);

}  // namespace zub::vault
