// Reading a file the user chose to import into conversations: a Markdown or
// text document, JSON in the vault's own shape, or a ChatGPT data export.
// Touches no vault; the caller hands both results to save_many. Every
// failure ends the whole import. The file's content is untrusted data: kept
// and returned, never interpreted. Pure apart from reading the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "vault/record.h"

namespace zub::vault {

inline constexpr std::string_view kImportTooLarge = "Import exceeds 64 MiB. Split the export first.";
inline constexpr std::string_view kMissingCurrentNode =
    "ChatGPT export is missing current_node; refusing to guess a branch.";
inline constexpr std::string_view kBrokenChain = "ChatGPT export has a cyclic or broken message chain.";
inline constexpr std::string_view kNothingImported = "No supported conversations in the import.";

struct Import {
  std::vector<Conversation> conversations;  // in the order of the file
  std::string bytes;                        // the file as read
};

// The size on disk is checked (MAX_IMPORT) before anything is read. A last
// extension .md or .txt (any case) is one "document" message; anything else
// is read as JSON (nesting capped; a byte-order mark dropped).
Result<Import> parse_import(const std::string& path);

// The conversations of an import file's bytes, `name` being its file name.
Result<std::vector<Conversation>> parse_import_bytes(std::string_view name, std::string_view bytes);

// A create_time as text: a whole number as its digits, else the shortest
// text that reads back to the same double (".0" kept for whole values,
// exponent form from 1e16 up and below 1e-4: "1e+16", "1.5e-05").
std::string number_text(double value);

}  // namespace zub::vault
