/*
 * Expands a master key into the four subkeys by BLAKE3 derive-key with a distinct context for
 * each. It also computes the key check as a keyed digest of a fixed text under the config subkey.
 */
#include "backup/crypto/keys.h"

#include "backup/crypto/format_constants.h"
#include "backup/crypto/hash.h"

namespace backup::crypto {

Keys Keys::derive(const Key32& master) {
  Keys k;
  k.data = derive_subkey(kDataSubkeyContext, master);
  k.id = derive_subkey(kIdSubkeyContext, master);
  k.config = derive_subkey(kConfigSubkeyContext, master);
  k.chunker = derive_subkey(kChunkerSubkeyContext, master);
  return k;
}

std::array<std::uint8_t, 32> key_check(const Keys& keys) {
  return keyed_digest(keys.config, zub::as_bytes(kKeyCheckText));
}

}  // namespace backup::crypto
