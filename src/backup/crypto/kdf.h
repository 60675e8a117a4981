// Password key derivation: Argon2id (RFC 9106, version 0x13) through libargon2,
// which takes the 32-byte salts and up to 16 lanes that stored slots carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "backup/crypto/crypto_error.h"
#include "backup/crypto/secret.h"
#include "util/bytes.h"

namespace backup::crypto {

// The Argon2id parameters of a password slot, stored in this field order.
struct KdfParams {
  std::uint32_t memory_kib = 65536;  // accepted 8,192 .. 4,194,304 (8 MiB .. 4 GiB)
  std::uint32_t iterations = 3;      // accepted 1 .. 64
  std::uint32_t parallelism = 1;     // accepted 1 .. 16
  bool operator==(const KdfParams&) const = default;
};

inline constexpr std::uint32_t kKdfMemoryMinKib = 8192;
inline constexpr std::uint32_t kKdfMemoryMaxKib = 4194304;
inline constexpr std::uint32_t kKdfIterationsMax = 64;
inline constexpr std::uint32_t kKdfParallelismMax = 16;

// Whether every field lies within the accepted bounds.
bool within_bounds(const KdfParams& p);

// "KdfParams { memory_kib: 65536, iterations: 3, parallelism: 1 }"
std::string debug_text(const KdfParams& p);

using Salt = std::array<std::uint8_t, 32>;

// The 32-byte key-encryption key of `password` under `salt` and `params`.
// Parameters out of bounds give Unsupported "password slot parameters {debug}";
// memory that cannot be had gives the same (so a hostile slot costs no abort);
// inputs libargon2 refuses (a password of 2^32 bytes or more) give Unsupported
// "password slot parameters". The memory is released before returning.
CryptoResult<Key32> password_kek(zub::ByteView password, const Salt& salt, const KdfParams& params);

}  // namespace backup::crypto
