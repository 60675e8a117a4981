// The "brindlet" entry (transform id 1): a file's DEFLATE streams stored as their
// inflated contents plus reconstruction data, in a brindlet container.
//
// Both operations feed the whole input to brindlet's container processors in
// pieces of 1 MiB and collect the output in a capped buffer: 512 MiB when
// encoding, the original length when decoding.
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
