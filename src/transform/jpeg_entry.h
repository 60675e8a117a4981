// The "jpeg" entry (transform id 2): a JPEG stored as an ostrel stream.
//
// The JPEG recompression component joins the registry here. Until it is linked
// in, `detect_jpeg` accepts nothing, so no JPEG is ever offered to the encoder,
// and `decode_jpeg` refuses every stored form.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace transform {

// The registry's detect rule for the entry.
bool detect_jpeg(zub::ByteView data);

// The ostrel stream of a whole JPEG file, or nothing when it cannot be encoded.
std::optional<zub::Bytes> encode_jpeg(zub::ByteView data);

// The rebuilt JPEG, or an invalid-data error.
zub::Result<zub::Bytes> decode_jpeg(zub::ByteView stored, std::uint64_t original_length);

}  // namespace transform
