// Constants of the vault module shared by every later layer (save, import,
// MCP, desktop service). Their values are part of what users and other
// programs already hold (keychain items, import limits): never change them.
#pragma once

#include <cstddef>
#include <string_view>

namespace zub::vault {

// Keychain service of a vault's password; the account is the normalised
// location text (normalize_repo).
inline constexpr std::string_view SERVICE = "zub-chat-vault";
// Keychain service of a bucket vault's S3 credentials (a JSON object of
// environment variable names to texts); same account rule.
inline constexpr std::string_view S3_SERVICE = "zub-chat-vault-s3";
// Largest import file, and largest canonical size of one batch of
// conversations to save (64 MiB).
inline constexpr std::size_t MAX_IMPORT = std::size_t{64} << 20;

}  // namespace zub::vault
