// The run's and the restore's map of blob locations, keyed by (kind, id): a
// folder tree and a data chunk may have the same id and live apart.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "backup/repo/id.h"
#include "backup/repo/location.h"

namespace backup::repo {

struct BlobKey {
  std::uint8_t kind = 0;
  Id id{};
  bool operator==(const BlobKey&) const = default;
};

struct BlobKeyHash {
  std::size_t operator()(const BlobKey& k) const {
    std::size_t h;
    std::memcpy(&h, k.id.data(), sizeof h);  // ids are uniform hashes already
    return h ^ k.kind;
  }
};

using LocationMap = std::unordered_map<BlobKey, Location, BlobKeyHash>;

}  // namespace backup::repo
