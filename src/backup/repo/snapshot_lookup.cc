/*
 * Picks one snapshot from a seq-sorted list by "latest", by a decimal seq or by a hex id prefix,
 * and builds the rollback warning. Both functions treat the list's last element as the highest
 * seq, so an unsorted list gives wrong answers.
 */
#include "backup/repo/snapshot_lookup.h"

#include <fmt/format.h>

#include "backup/repo/hex_ids.h"
#include "util/text.h"

namespace backup::repo {

zub::Result<Snapshot> choose_snapshot(const std::vector<Snapshot>& sorted, std::string_view reference) {
  std::vector<const Snapshot*> candidates;
  if (reference == "latest") {
    if (!sorted.empty()) candidates.push_back(&sorted.back());
  } else if (const auto seq = zub::parse_u64(reference)) {
    for (const auto& s : sorted)
      if (s.seq == *seq) candidates.push_back(&s);
  } else if (!reference.empty()) {
    // an empty reference would be a prefix of every id: `forget ''` must not
    // name the only snapshot of a repository
    std::string prefix(reference);
    // Only ASCII A-Z are lowered, so "7A" finds the id that hex() gives as 7a...
    for (char& c : prefix)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& s : sorted)
      if (hex(s.id).starts_with(prefix)) candidates.push_back(&s);
  }
  if (candidates.empty()) return zub::Error::not_found(fmt::format("no snapshot '{}'", reference));
  if (candidates.size() > 1) return zub::Error::invalid_input(fmt::format("'{}' matches several snapshots", reference));
  return *candidates.front();
}

std::optional<std::string> rollback_warning(const std::vector<Snapshot>& sorted, std::optional<std::uint64_t> seen) {
  if (sorted.empty() || !seen || *seen <= sorted.back().seq) return std::nullopt;
  return fmt::format(
      "warning: the newest snapshot is #{} but this computer has seen #{}: the repository may have been rolled back",
      sorted.back().seq, *seen);
}

}  // namespace backup::repo
