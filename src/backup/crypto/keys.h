// The four subkeys derived from a master key, and the key check.
#pragma once

#include <array>
#include <cstdint>

#include "backup/crypto/secret.h"

namespace backup::crypto {

// Derived together, in this order, by BLAKE3 derive-key with the contexts of
// format_constants.h and the master key as key material. All 128 bytes are
// zeroed when a Keys is released.
struct Keys {
  Key32 data;     // XChaCha20-Poly1305 key of every sealed object
  Key32 id;       // keyed BLAKE3 that names a blob by its plaintext
  Key32 config;   // config MAC and key check
  Key32 chunker;  // input of the gear table

  static Keys derive(const Key32& master);
};

// BLAKE3 keyed with the config subkey over the key-check text: the same for
// the same master key everywhere, and reveals nothing of it.
std::array<std::uint8_t, 32> key_check(const Keys& keys);

}  // namespace backup::crypto
