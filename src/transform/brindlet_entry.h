// The "brindlet" entry (transform id 1): a file's DEFLATE streams stored as their
// inflated contents plus reconstruction data, in a brindlet container.
//
// The DEFLATE re-creation component joins the registry here. Until it is linked
// in, `detect_brindlet` accepts nothing, so no file is ever offered to the
// encoder, and `decode_brindlet` refuses every stored form.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace transform {

// The registry's detect rule for the entry.
bool detect_brindlet(zub::ByteView data);

// The container of a whole file. The component reports its failures by throwing,
// which the registry contains.
std::optional<zub::Bytes> encode_brindlet(zub::ByteView data);

// The rebuilt file, or an invalid-data error.
zub::Result<zub::Bytes> decode_brindlet(zub::ByteView stored, std::uint64_t original_length);

}  // namespace transform
