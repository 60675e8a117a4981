/*
 * Serializes index entries through the record writer W into a count followed by fixed-size
 * entries, in the field order the header lays out.
 */
#include "backup/repo/index_segment_record.h"

#include "backup/repo/record_writer.h"

namespace backup::repo {

zub::Bytes encode_index_segment(std::span<const IndexEntry> entries) {
  W w;
  // Reserves the exact final size: 4 count bytes plus 77 per entry.
  w.reserve(4 + kIndexEntrySize * entries.size());
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (const IndexEntry& e : entries) {
    w.bytes(e.id);
    w.u8(e.location.kind);
    w.bytes(e.location.pack);
    w.u64(e.location.offset);
    w.u32(e.location.length);
  }
  return w.finish();
}

}  // namespace backup::repo
