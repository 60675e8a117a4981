#include "transform/registry.h"

#include "transform/bcj_x86.h"
#include "transform/brindlet_entry.h"
#include "transform/detect.h"
#include "transform/jpeg_entry.h"

namespace transform {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A stored JPEG must save more than the 32 bytes an entry costs.
bool accept_jpeg(std::uint64_t original, std::uint64_t stored) { return stored + 32 < original; }

// An inflated container must have grown by at least a sixteenth to pay off
// through the block codecs.
bool accept_brindlet(std::uint64_t original, std::uint64_t stored) {
  return stored >= original + original / 16;
}

bool accept_always(std::uint64_t, std::uint64_t) { return true; }

}  // namespace

const std::array<Transform, 3> REGISTRY = {{
    {"jpeg", "ostrel_jpeg 0.5.3 container (decode_ostrel, max 4096x4096)", 64 * kMiB, 64 * kMiB,
     detect_jpeg, encode_jpeg, accept_jpeg, decode_jpeg, 4, 2, false, false},
    {"brindlet", "brindlet-rs 0.7.1 whole-file container (recreate_whole_from_container)",
     64 * kMiB, 512 * kMiB, detect_brindlet, encode_brindlet, accept_brindlet, decode_brindlet, 2,
     1, true, false},
    {"bcj-x86", "xz/liblzma simple/x86 BCJ, start offset 0, whole file", 64 * kMiB, 64 * kMiB,
     is_x86_executable, encode_bcj_x86, accept_always, decode_bcj_x86, 6, 3, false, true},
}};

const Transform* by_id(std::uint8_t id) {
  static const Transform* const kById[4] = {nullptr, &REGISTRY[1], &REGISTRY[0], &REGISTRY[2]};
  return id < 4 ? kById[id] : nullptr;
}

}  // namespace transform
