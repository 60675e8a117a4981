// The blob payload inside every envelope but the pack header's.
//
// Layout: codec (1: 0 stored, 1 one zstd frame; the archive's block codec
// ids, of which 2 and 3 never occur here), u32 LE plaintext length (at most
// 1 GiB), then the plaintext (codec 0) or its zstd frame (codec 1).
#pragma once

#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

inline constexpr std::uint64_t kMaxBlobSize = 1073741824;  // 1 GiB

// zstd level 3, kept only when strictly shorter than the plaintext.
// "blob is too large" (invalid input) above 1 GiB.
zub::Result<zub::Bytes> encode_blob(zub::ByteView plaintext);

// The plaintext. Checks in this order: fewer than 5 bytes; codec 4 or higher
// ("unknown codec in archive"); codec 2 or 3; length above 1 GiB; then the
// codec's own decoding to exactly that length.
zub::Result<zub::Bytes> decode_blob(zub::ByteView payload);

}  // namespace backup::repo
