// What the index reader and the listing need to know of the stream transforms:
// each stored transform id's name and the limits an entry must keep. The
// transform layer owns the encoders and decoders; this copy of its table keeps
// `format` free of any dependency on it.
#pragma once

#include <cstdint>
#include <string_view>

namespace format {

struct TransformLimits {
  std::uint8_t id;
  std::string_view name;
  std::uint16_t min_index_version;  // lowest index version that may record it
  std::uint64_t max_original;       // largest original file
  std::uint64_t max_stored;         // largest stored form
  bool may_expand;                  // the stored form may be longer than the original
  bool length_preserving;           // the stored form always has the original's length
};

// The entry of a stored transform id (1 brindlet, 2 jpeg, 3 bcj-x86), or null.
const TransformLimits* find_transform(std::uint8_t id);

// The registry name of a stored transform id, "unknown" for any other id.
std::string_view transform_name(std::uint8_t id);

}  // namespace format
