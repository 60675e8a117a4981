/*
 * Unlocks a repository by trying the slots of the secret's kind in stored order. A recovery key
 * derives one key-encryption key and tries it on each recovery slot, with the one-byte slot kind
 * as associated data. A password runs Argon2id once per password slot, binding that slot's salt
 * and parameters as associated data.
 */
#include "backup/crypto/open_master.h"

#include <optional>

namespace backup::crypto {

CryptoResult<Key32> open_master(std::span<const Slot> slots, const Unlock& unlock) {
  if (!unlock.is_password()) {
    const std::uint8_t aad[1] = {Slot::kRecovery};
    const Key32 kek = recovery_kek(unlock.recovery());
    for (const Slot& slot : slots) {
      if (slot.is_password()) continue;
      // On the recovery path any unwrap failure counts as a miss, so the loop ends in WrongKey.
      auto master = unwrap(kek, aad, slot.wrapped);
      if (master.ok()) return master;
    }
    return CryptoError::wrong_key();
  }

  std::optional<CryptoError> remembered;
  for (const Slot& slot : slots) {
    if (!slot.is_password()) continue;
    auto kek = password_kek(unlock.password(), slot.salt, slot.params);
    if (!kek.ok()) {
      remembered = std::move(kek).take_error();
      continue;
    }
    auto master = unwrap(*kek, password_aad(slot.salt, slot.params), slot.wrapped);
    if (master.ok()) return master;
    // WrongKey from unwrap is the normal miss and is not kept. Other errors overwrite what was
    // remembered, so the last one seen is reported.
    if (master.error().variant() != CryptoError::WrongKey) remembered = std::move(master).take_error();
  }
  if (remembered) return *remembered;
  return CryptoError::wrong_key();
}

}  // namespace backup::crypto
