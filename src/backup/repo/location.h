// Where a sealed blob lies: `length` bytes at `offset` of pack `pack`, sealed
// as `kind` (1 data blob, 2 tree blob).
#pragma once

#include <cstdint>

#include "backup/repo/id.h"

namespace backup::repo {

struct Location {
  Id pack{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint8_t kind = 0;
  bool operator==(const Location&) const = default;
};

// One entry of an index segment: a blob id and its location.
struct IndexEntry {
  Id id{};
  Location location;
  bool operator==(const IndexEntry&) const = default;
};

}  // namespace backup::repo
