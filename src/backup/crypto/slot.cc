/*
 * Builds, stores and reads the two kinds of key slot. Slot::password draws a salt, derives a
 * key-encryption key from the password with password_kek and wraps the master key with
 * password_aad as associated data; Slot::recovery derives its key-encryption key from the recovery
 * key with derive_subkey and wraps with the single kind byte. encode writes that same associated
 * data as the slot's header followed by the 72 wrapped bytes, so decode reads the fields back at
 * fixed offsets and unwrap re-checks them.
 */
#include "backup/crypto/slot.h"

#include <algorithm>
#include <string>

#include "backup/crypto/format_constants.h"
#include "backup/crypto/hash.h"
#include "backup/crypto/random.h"

namespace backup::crypto {

zub::Bytes password_aad(const Salt& salt, const KdfParams& params) {
  zub::Bytes aad;
  // 1 kind byte + 32 salt bytes + three 4-byte fields = 45.
  aad.reserve(45);
  aad.push_back(Slot::kPassword);
  aad.insert(aad.end(), salt.begin(), salt.end());
  zub::put_le<std::uint32_t>(aad, params.memory_kib);
  zub::put_le<std::uint32_t>(aad, params.iterations);
  zub::put_le<std::uint32_t>(aad, params.parallelism);
  return aad;
}

Key32 recovery_kek(const RecoveryKey& key) { return derive_subkey(kRecoveryContext, key.bytes()); }

CryptoResult<Slot> Slot::password(const Key32& master, zub::ByteView password, const KdfParams& params) {
  Slot s;
  s.kind = kPassword;
  s.params = params;
  CRYPTO_TRY(fill_random(s.salt));
  const Key32 kek = CRYPTO_TRY(password_kek(password, s.salt, params));
  s.wrapped = CRYPTO_TRY(wrap(kek, password_aad(s.salt, params), master));
  return s;
}

CryptoResult<Slot> Slot::recovery(const Key32& master, const RecoveryKey& key) {
  Slot s;
  s.kind = kRecovery;
  const Key32 kek = recovery_kek(key);
  const std::uint8_t aad[1] = {kRecovery};
  s.wrapped = CRYPTO_TRY(wrap(kek, aad, master));
  return s;
}

zub::Bytes Slot::encode() const {
  zub::Bytes out;
  if (kind == kPassword) {
    // Reusing the associated data as the header keeps what is stored and what is authenticated
    // identical.
    out = password_aad(salt, params);
  } else {
    out.push_back(kRecovery);
  }
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  return out;
}

CryptoResult<Slot> Slot::decode(zub::ByteView b) {
  if (b.empty()) return CryptoError::damaged("key slot");
  Slot s;
  if (b[0] == kPassword) {
    // Exact length 117: salt at 1, the three parameters at 33, 37 and 41, wrapped bytes at 45.
    if (b.size() != kPasswordSlotSize) return CryptoError::damaged("key slot");
    s.kind = kPassword;
    std::copy_n(b.begin() + 1, 32, s.salt.begin());
    s.params.memory_kib = zub::load_le<std::uint32_t>(b.data() + 33);
    s.params.iterations = zub::load_le<std::uint32_t>(b.data() + 37);
    s.params.parallelism = zub::load_le<std::uint32_t>(b.data() + 41);
    std::copy_n(b.begin() + 45, kWrappedSize, s.wrapped.begin());
    return s;
  }
  if (b[0] == kRecovery) {
    if (b.size() != kRecoverySlotSize) return CryptoError::damaged("key slot");
    s.kind = kRecovery;
    std::copy_n(b.begin() + 1, kWrappedSize, s.wrapped.begin());
    return s;
  }
  // Any other first byte, 0 included, is reported with its decimal value.
  return CryptoError::unsupported("key slot type " + std::to_string(b[0]));
}

}  // namespace backup::crypto
