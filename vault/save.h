// Saving conversations: each record written once, then one new snapshot.
//
// Both run inside one workspace (the vault lock held from the first archiver
// command to the removal of the plaintext). A record that exists is never
// rewritten; nothing changed means no archiver run and `snapshot` null. A
// failure before the run leaves the repository as it was; a failed run may
// have left a partial snapshot (the engine's text says so). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/record.h"
#include "vault/vault.h"

namespace zub::vault {

inline constexpr std::string_view kNothingToSave = "No conversations to save.";
inline constexpr std::string_view kNormalizedTooLarge = "Normalized import exceeds 64 MiB.";

// Result: {"conversations": [{"id", "already_saved", "coverage"}...] in the
// order handed in, "snapshot": the run's snapshot object or null,
// "encrypted": true}. `import_bytes`, when given, are stored once as
// originals/<identifier>.bin and every conversation links to them. The empty
// list and the 64 MiB cap on the canonical stored forms fail before the vault
// is touched. A conversation given twice is written once, the second noted as
// already saved.
Result<nlohmann::ordered_json> save_many(const Vault& vault, const std::vector<Conversation>& conversations,
                                         std::optional<std::string_view> import_bytes = std::nullopt);

// save_many of one conversation without import bytes.
Result<nlohmann::ordered_json> save(const Vault& vault, const Conversation& conversation);

}  // namespace zub::vault
