// BLAKE3 steps whose key or output is a secret: the hasher state is wiped
// after use and the output goes straight into a zeroing key.
#pragma once

#include <string_view>

#include "backup/crypto/secret.h"
#include "util/bytes.h"

namespace backup::crypto {

// BLAKE3 derive-key mode: context string, then 32 bytes of key material.
Key32 derive_subkey(std::string_view context, const Key32& material);

// BLAKE3 keyed mode with a secret key; the digest itself is not secret.
std::array<std::uint8_t, 32> keyed_digest(const Key32& key, zub::ByteView message);

}  // namespace backup::crypto
