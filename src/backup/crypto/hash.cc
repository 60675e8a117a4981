/*
 * Two BLAKE3 wrappers for secret inputs. Each builds a hasher on the stack, feeds it, finalizes 32
 * bytes into the result and then wipes the hasher, so no key-dependent state is left in the stack
 * frame.
 */
#include "backup/crypto/hash.h"

#include <blake3.h>

namespace backup::crypto {

Key32 derive_subkey(std::string_view context, const Key32& material) {
  blake3_hasher h;
  // The raw variant takes the context as a pointer and a length, so the string_view need not end
  // in a NUL.
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, material.data(), material.size());
  Key32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  wipe(&h, sizeof h);  // it holds the context key and the key material's state
  return out;
}

std::array<std::uint8_t, 32> keyed_digest(const Key32& key, zub::ByteView message) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, message.data(), message.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  wipe(&h, sizeof h);
  return out;
}

}  // namespace backup::crypto
