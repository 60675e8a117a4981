// Wrapping the master key under a key-encryption key: XChaCha20-Poly1305 with
// a fresh random nonce. Layout of the 72 wrapped bytes: nonce (24), ciphertext
// of the 32-byte master key (32), tag (16).
#pragma once

#include <array>
#include <cstdint>

#include "backup/crypto/crypto_error.h"
#include "backup/crypto/secret.h"
#include "util/bytes.h"

namespace backup::crypto {

inline constexpr std::size_t kWrappedSize = 72;
using Wrapped = std::array<std::uint8_t, kWrappedSize>;

// RandomFailed when no nonce can be drawn; Damaged "key slot" when the cipher
// refuses.
CryptoResult<Wrapped> wrap(const Key32& kek, zub::ByteView aad, const Key32& master);

// WrongKey when the bytes do not authenticate under `kek` and `aad`; Damaged
// "key slot" when they are not 72 bytes.
CryptoResult<Key32> unwrap(const Key32& kek, zub::ByteView aad, zub::ByteView wrapped);

}  // namespace backup::crypto
