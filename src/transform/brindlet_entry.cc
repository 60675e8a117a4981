#include "transform/brindlet_entry.h"

#include "transform/detect.h"

namespace transform {
namespace {

// Seam: set once encode_brindlet and decode_brindlet drive the brindlet
// container processors.
constexpr bool kBrindletLinked = false;

}  // namespace

bool detect_brindlet(zub::ByteView data) { return kBrindletLinked && may_contain_deflate(data); }

std::optional<zub::Bytes> encode_brindlet(zub::ByteView) { return std::nullopt; }

zub::Result<zub::Bytes> decode_brindlet(zub::ByteView, std::uint64_t) {
  return zub::Error::invalid_data("brindlet decoder is not built into this program");
}

}  // namespace transform
