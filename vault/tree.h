// Small folder helpers over the platform layer for the vault's own folders.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace zub::vault {

// Creates `path` and its missing parents with `mode`; an existing folder is
// fine, an existing file of another kind is an error.
Result<void> make_dirs(const std::string& path, mode_t mode);

// Removes `path` and everything below it without following links; a missing
// path is fine. Keeps going past a failure and returns the first one.
Result<void> remove_tree(const std::string& path);

// Writes `bytes` to a new file at `path` (mode 0600), refusing an existing one.
Result<void> write_new_file(const std::string& path, std::string_view bytes);

// The whole file, refusing one larger than `max_bytes`.
Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

}  // namespace zub::vault
