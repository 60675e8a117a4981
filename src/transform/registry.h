// The transform registry: the reversible transforms a packed file is offered to.
//
// Immutable and static; shared by every thread. REGISTRY lists the entries in
// trial order, which is not the order of their ids; `by_id` maps a transform id
// stored in an archive file entry to its entry. Id 0 is an untransformed file and
// has no entry; ids other than 1 to 3 are unknown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace transform {

struct Transform {
  std::string_view name;         // printed by probe, used in restore messages
  std::string_view description;  // one line, printed by probe
  std::uint64_t max_original;    // largest original file the entry handles
  std::uint64_t max_stored;      // largest stored form it produces or accepts
  // Cheap test on the original bytes.
  bool (*detect)(zub::ByteView data);
  // The stored form, or nothing when the entry does not apply. May throw: the
  // registry contains every exception of an encoder.
  std::optional<zub::Bytes> (*encode)(zub::ByteView data);
  // Whether a stored form of that length is worth keeping.
  bool (*accept)(std::uint64_t original_length, std::uint64_t stored_length);
  // Rebuilds the original. May throw, like encode.
  zub::Result<zub::Bytes> (*decode)(zub::ByteView stored, std::uint64_t original_length);
  std::uint16_t min_index_version;  // first archive index version that knows the id
  std::uint8_t id;                  // transform id stored in archive file entries
  bool may_expand;                  // the stored form may be longer than the original
  bool length_preserving;           // the stored form must be exactly as long
};

// Trial order: jpeg (id 2), brindlet (id 1), bcj-x86 (id 3).
extern const std::array<Transform, 3> REGISTRY;

// The entry of a stored transform id (1 brindlet, 2 jpeg, 3 bcj-x86), else null.
const Transform* by_id(std::uint8_t id);

}  // namespace transform
