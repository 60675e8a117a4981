// Resolving the snapshot reference a user types, and the rollback check of a
// listing. Pure functions over a snapshot list sorted by ascending seq.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/repo/snapshot.h"
#include "util/error.h"

namespace backup::repo {

// "latest": the last snapshot. A decimal number (digits after an optional
// single "+", fitting in 64 bits): the snapshots of that seq, never an id
// prefix. Anything else: the snapshots whose hex id begins with the reference,
// its ASCII letters lower-cased. The empty reference names nothing.
//   none          not found      "no snapshot '{}'"
//   several       invalid input  "'{}' matches several snapshots"
zub::Result<Snapshot> choose_snapshot(const std::vector<Snapshot>& sorted, std::string_view reference);

// The warning line (without its line feed) when the newest listed seq is below
// the highest this computer has seen; nothing otherwise.
std::optional<std::string> rollback_warning(const std::vector<Snapshot>& sorted, std::optional<std::uint64_t> seen);

}  // namespace backup::repo
