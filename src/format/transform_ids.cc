/*
 * Holds the table of stored transform ids and their limits, searched linearly by id. An id not in
 * the table gives null, or the name "unknown".
 */
#include "format/transform_ids.h"

namespace format {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Fields in TransformLimits order: id, name, lowest index version, largest original, largest
// stored form, may_expand, length_preserving.
constexpr TransformLimits kTransforms[] = {
    {1, "brindlet", 2, 64 * kMiB, 512 * kMiB, true, false},
    {2, "jpeg", 4, 64 * kMiB, 64 * kMiB, false, false},
    {3, "bcj-x86", 6, 64 * kMiB, 64 * kMiB, false, true},
};

}  // namespace

const TransformLimits* find_transform(std::uint8_t id) {
  for (const auto& t : kTransforms)
    if (t.id == id) return &t;
  return nullptr;
}

std::string_view transform_name(std::uint8_t id) {
  const TransformLimits* t = find_transform(id);
  return t ? t->name : std::string_view("unknown");
}

}  // namespace format
