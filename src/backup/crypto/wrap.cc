/*
 * Seals the 32-byte master key with XChaCha20-Poly1305: wrap draws the nonce into the first 24
 * bytes of the output and writes ciphertext and tag after it, and unwrap reads the same layout
 * back. Both call ensure_sodium before using libsodium.
 */
#include "backup/crypto/wrap.h"

#include <sodium.h>

#include "backup/crypto/random.h"
#include "backup/crypto/sodium_init.h"

namespace backup::crypto {

// These pin the layout 24 + 32 + 16 = 72 to the library's sizes.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == 16);

CryptoResult<Wrapped> wrap(const Key32& kek, zub::ByteView aad, const Key32& master) {
  ensure_sodium();
  Wrapped out{};
  CRYPTO_TRY(fill_random(std::span<std::uint8_t>(out.data(), 24)));
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &written, master.data(), master.size(),
                                                            aad.data(), aad.size(), nullptr, out.data(), kek.data());
  // 48 is the 32-byte ciphertext plus the 16-byte tag.
  if (rc != 0 || written != 48) return CryptoError::damaged("key slot");
  return out;
}

CryptoResult<Key32> unwrap(const Key32& kek, zub::ByteView aad, zub::ByteView wrapped) {
  ensure_sodium();
  if (wrapped.size() != kWrappedSize) return CryptoError::damaged("key slot");
  Key32 master;
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(master.data(), &written, nullptr, wrapped.data() + 24, 48,
                                                            aad.data(), aad.size(), wrapped.data(), kek.data());
  // A wrong key, changed associated data and changed bytes all end here as wrong_key; the caller
  // cannot tell them apart.
  if (rc != 0 || written != 32) return CryptoError::wrong_key();
  return master;
}

}  // namespace backup::crypto
