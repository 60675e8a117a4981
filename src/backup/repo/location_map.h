// The map of blob locations that the index segments build.
//
// Index segment record (the plaintext inside a kind 4 envelope's blob payload):
//   u32 LE   N, the number of entries
//   N × 77 bytes, each:
//     32     blob id (BLAKE3 keyed with the id subkey over the plaintext)
//     1      kind of the blob's envelope: 1 data blob, 2 tree blob
//     32     pack id
//     u64 LE offset of the sealed blob in the pack file
//     u32 LE length of the sealed blob (its whole envelope)
//   bytes after the last entry are ignored.
//
// A data blob and a tree blob may have the same id (an empty folder's tree is
// the four zero bytes, like a file of four zero bytes), so every map and set of
// blobs is keyed by (kind, id).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "backup/repo/hex_ids.h"
#include "backup/repo/location.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

// A blob as maps and sets know it.
struct BlobKey {
  std::uint8_t kind = 0;
  Id id{};
  bool operator==(const BlobKey&) const = default;
};

struct BlobKeyHash {
  std::size_t operator()(const BlobKey& k) const { return IdHash{}(k.id) ^ k.kind; }
};

using LocationMap = std::unordered_map<BlobKey, Location, BlobKeyHash>;
using BlobSet = std::unordered_set<BlobKey, BlobKeyHash>;
using PackSet = IdSet;  // the packs that exist

// Adds the location of blob (location.kind, id): a first location is taken;
// with an empty pack set the new one replaces the held one; a held location
// whose pack exists is kept against a new one whose pack does not; otherwise
// the new one replaces it. Cannot fail.
void merge_location(LocationMap& map, const Id& id, const Location& location, const PackSet& packs);

// Merges every entry of one index segment record, in order. A record shorter
// than 4 bytes, or an entry cut off, fails with "archive metadata is truncated"
// (the entries before it stay merged). The count reserves nothing.
zub::Result<void> merge_segment(LocationMap& map, zub::ByteView record, const PackSet& packs);

// Calls `visit` with every entry of one index segment record, in order, with
// merge_segment's failures (the entries before a cut-off one are visited).
zub::Result<void> for_each_index_entry(zub::ByteView record, const std::function<void(const IndexEntry&)>& visit);

}  // namespace backup::repo
