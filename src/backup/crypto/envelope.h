// Sealed envelopes: every blob, pack header, index segment and snapshot.
//
// Layout (n + 42 bytes): version 1 (1), kind (1), nonce (24, fresh from the
// random source), XChaCha20-Poly1305 ciphertext of the n-byte plaintext (n),
// Poly1305 tag (16). Key: the data subkey. Associated data: the bytes 1 and
// kind, then the kind's context (blob id, pack-header label or repository id),
// which is never stored: the reader supplies what it expects.
#pragma once

#include <cstdint>
#include <string_view>

#include "backup/crypto/crypto_error.h"
#include "backup/crypto/secret.h"
#include "util/bytes.h"

namespace backup::crypto {

inline constexpr std::uint8_t kEnvelopeVersion = 1;
inline constexpr std::size_t kEnvelopeOverhead = 42;

// Envelope kinds.
inline constexpr std::uint8_t kDataBlob = 1;
inline constexpr std::uint8_t kTreeBlob = 2;
inline constexpr std::uint8_t kPackHeader = 3;
inline constexpr std::uint8_t kIndexSegment = 4;
inline constexpr std::uint8_t kSnapshot = 5;

// "data blob", "tree blob", "pack header", "index segment", "snapshot";
// "object" for any other kind.
std::string_view kind_name(std::uint8_t kind);

// RandomFailed when no nonce can be drawn; Damaged "encryption" when the
// cipher refuses.
CryptoResult<zub::Bytes> seal(const Key32& key, std::uint8_t kind, zub::ByteView context, zub::ByteView plaintext);

// The plaintext of an envelope of the expected kind, in a zeroing buffer.
// Checks in this order: fewer than 42 bytes (Damaged, kind name); version not
// 1 (Unsupported "{kind name} envelope version {v}"); another kind byte
// (Damaged); authentication (Damaged).
CryptoResult<SecretBytes> open(const Key32& key, std::uint8_t kind, zub::ByteView context, zub::ByteView sealed);

}  // namespace backup::crypto
