// The trial and restore procedures over any table of entries, so that tests can
// run them with entries that misbehave on purpose.
#pragma once

#include <span>

#include "transform/registry.h"
#include "transform/trials.h"

namespace transform::internal {

// Files shorter than this are never offered to a transform.
inline constexpr std::size_t kMinTrialLength = 64;

std::vector<Trial> run_trials(std::span<const Transform> entries, zub::ByteView data);

// Looks `id` up among `entries`; an id without an entry is unknown.
zub::Result<zub::Bytes> restore_from(std::span<const Transform> entries, std::uint8_t id,
                                     zub::ByteView stored, std::uint64_t original_length);

}  // namespace transform::internal
