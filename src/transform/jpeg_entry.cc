#include "transform/jpeg_entry.h"

#include "transform/detect.h"

namespace transform {
namespace {

// Seam: set once encode_jpeg and decode_jpeg drive the ostrel component.
constexpr bool kJpegCodecLinked = false;

}  // namespace

bool detect_jpeg(zub::ByteView data) { return kJpegCodecLinked && has_jpeg_signature(data); }

std::optional<zub::Bytes> encode_jpeg(zub::ByteView) { return std::nullopt; }

zub::Result<zub::Bytes> decode_jpeg(zub::ByteView, std::uint64_t) {
  return zub::Error::invalid_data("jpeg decoder is not built into this program");
}

}  // namespace transform
