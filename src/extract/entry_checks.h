// What makes one selected entry fail on its own, before or while it is
// written: its name, an earlier entry of the same name, a name too long for the
// file system. Shared by `x` and `t`, so that testing reports every entry that
// extracting would refuse.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/file_entry.h"
#include "util/error.h"

namespace pack {

// Per entry: whether an entry of the same name comes first in the order in
// which extraction writes them (regular files, folders, hard links, symbolic
// links, each kind in entry order). Only the first of a name is written.
std::vector<bool> later_of_same_name(std::span<const format::FileEntry* const> entries);

// Why the output side refuses `name` whatever the destination holds: a piece
// that could leave the folder (the path check's error), a NUL byte, or a name
// longer than any path or file name the system takes. Nothing when accepted.
std::optional<zub::Error> refused_name(std::string_view name);

// The failure of an entry that comes after another of its name.
zub::Error same_name_error();

// Whether an output path is too long to be linked to its final name (its last
// piece, or the whole path, past the system's limits).
bool too_long_for_the_system(std::string_view path);

// Whether a failure writing one entry would strike every entry after it (the
// disk is full or failing, the output root is unusable): the run then stops
// instead of failing entry by entry.
bool ends_the_run(const zub::Error& e);

}  // namespace pack
