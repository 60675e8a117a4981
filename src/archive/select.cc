// Snapshot numbers and `--file` selections: the entries the reading commands use.
#include <map>

#include <fmt/format.h>

#include "archive/archive.h"
#include "codec/codec.h"
#include "staging/staging.h"

namespace pack {

// Scans entries in order and returns a copy of the first regular file named by the link's target,
// renamed and given the link's mode.
zub::Result<format::FileEntry> hard_link_copy(const format::FileEntry& link,
                                              std::span<const format::FileEntry* const> entries) {
  for (const format::FileEntry* e : entries) {
    if (e->kind != format::kRegular || e->name != link.link) continue;
    format::FileEntry copy = *e;
    copy.name = link.name;
    copy.mode = link.mode;
    return copy;
  }
  return codec::invalid("hard link target is missing");
}

zub::Result<std::vector<SelectedEntry>> Archive::select(std::optional<std::uint64_t> snapshot,
                                                        const std::vector<std::string>& files) const {
  const std::size_t n = ZUB_TRY(snapshot_index(snapshot));
  // The newest list was built while opening.
  const std::vector<const format::FileEntry*> list =
      n + 1 == state_.index.snapshots.size() ? state_.index.last_list() : format::snapshot_files(state_.index.snapshots, n);
  std::vector<SelectedEntry> out;
  if (files.empty()) {
    out.reserve(list.size());
    for (const format::FileEntry* e : list) out.push_back({e, std::nullopt});
    return out;
  }

  // std::string compares as unsigned bytes (char_traits<char>::lt).
  std::map<std::string, bool> wanted;
  for (const std::string& f : files) {
    // Every path is checked before any lookup, so an unsafe path fails even when another requested
    // path is missing.
    ZUB_TRY(safe_join("", f));
    wanted.emplace(f, false);
  }
  // Results follow the snapshot's order, not the request's, and a path asked for twice appears
  // once.
  for (const format::FileEntry* e : list) {
    const auto it = wanted.find(e->name);
    if (it == wanted.end()) continue;
    it->second = true;
    out.push_back({e, std::nullopt});
  }
  // Missing paths are reported in map order, so of "zz", "b" and "aa" the error names "aa".
  for (const auto& [path, found] : wanted)
    if (!found) return zub::Error::not_found(fmt::format("file '{}' does not exist in the selected snapshot", path));

  for (SelectedEntry& s : out) {
    // A hard link stays a reference when its target is also selected; otherwise it becomes a
    // standalone copy of its target.
    if (s.ref->kind != format::kHardLink || wanted.contains(s.ref->link)) continue;
    s.owned = ZUB_TRY(hard_link_copy(*s.ref, list));
  }
  return out;
}

}  // namespace pack
