// The random source of the backup side: every random value (master and
// recovery keys, repository ids, salts, nonces, lock tokens) comes from here.
//
// Bytes come from getrandom(2) in requests of at most 256 bytes (the size the
// kernel always serves whole once its pool is ready). A failed or short
// request ends the call with CryptoError::RandomFailed at once, without a
// retry; EINTR is the one case that is asked again. Safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "backup/crypto/crypto_error.h"
#include "backup/crypto/secret.h"
#include "util/bytes.h"

namespace backup::crypto {

// The largest single request made of the operating system.
inline constexpr std::size_t kRandomRequestMax = 256;

// Fills `out` with random bytes; on failure its content is unspecified.
CryptoResult<void> fill_random(std::span<std::uint8_t> out);

// `n` fresh random bytes.
CryptoResult<zub::Bytes> random_bytes(std::size_t n);

// A fresh random 32-byte secret key.
CryptoResult<Key32> random_key();

}  // namespace backup::crypto
