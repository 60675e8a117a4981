/*
 * Decodes index segment records entry by entry and folds each entry's location into a LocationMap
 * keyed by (kind, id). The set of existing packs decides which of two locations for one blob is
 * kept.
 */
#include "backup/repo/location_map.h"

#include "backup/repo/index_segment_record.h"

#include <algorithm>

namespace backup::repo {

void merge_location(LocationMap& map, const Id& id, const Location& location, const PackSet& packs) {
  const auto [it, inserted] = map.try_emplace(BlobKey{location.kind, id}, location);
  if (inserted) return;
  // With packs {P1}, a held P1 location survives a new P2 one, while a held P2 is replaced by P1
  // and a held P3 by P4.
  if (!packs.empty() && packs.contains(it->second.pack) && !packs.contains(location.pack)) return;
  it->second = location;
}

zub::Result<void> for_each_index_entry(zub::ByteView record, const std::function<void(const IndexEntry&)>& visit) {
  const auto truncated = [] { return zub::Error::invalid_data("archive metadata is truncated"); };
  if (record.size() < 4) return truncated();
  const auto count = zub::load_le<std::uint32_t>(record.data());
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Comparing the bytes left, rather than at plus the entry size, cannot overflow. at never
    // passes size because it only grows after this check, and the count is never used to allocate.
    if (record.size() - at < kIndexEntrySize) return truncated();
    const std::uint8_t* e = record.data() + at;
    IndexEntry entry;
    // Entry layout: id at 0, kind at 32, pack at 33, offset at 65, length at 73, for 77 bytes in
    // all.
    std::copy_n(e, 32, entry.id.begin());
    entry.location.kind = e[32];
    std::copy_n(e + 33, 32, entry.location.pack.begin());
    entry.location.offset = zub::load_le<std::uint64_t>(e + 65);
    entry.location.length = zub::load_le<std::uint32_t>(e + 73);
    visit(entry);
    at += kIndexEntrySize;
  }
  return zub::ok();
}

zub::Result<void> merge_segment(LocationMap& map, zub::ByteView record, const PackSet& packs) {
  return for_each_index_entry(record,
                              [&](const IndexEntry& e) { merge_location(map, e.id, e.location, packs); });
}

}  // namespace backup::repo
