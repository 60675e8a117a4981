// Snapshot records: the plaintext inside a snapshot object's blob payload.
//
// Layout (little-endian; str = u32 length + UTF-8): u64 seq, i64 time,
// str host, str source, 32 tree id, u8 parent flag (1: a 32-byte parent id
// follows; any other value: no parent), u32 skipped. Bytes after skipped are
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backup/repo/id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

struct Snapshot {
  Id id{};  // the id of its object name; not part of the record
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  std::string host;
  std::string source;
  Id tree{};
  std::optional<Id> parent;
  std::uint32_t skipped = 0;

  zub::Bytes encode() const;

  bool operator==(const Snapshot&) const = default;
};

// The snapshot of `record`, with `id` as its id. Every shortfall is "archive
// metadata is truncated"; a host or source that is not UTF-8 is "file name is
// not UTF-8".
zub::Result<Snapshot> decode_snapshot(zub::ByteView record, const Id& id);

}  // namespace backup::repo
