// Unlocking: finding the master key in a config's slots with one secret.
#pragma once

#include <span>

#include "backup/crypto/crypto_error.h"
#include "backup/crypto/recovery_key.h"
#include "backup/crypto/secret.h"
#include "backup/crypto/slot.h"
#include "util/bytes.h"

namespace backup::crypto {

// The secret that opens a repository: a password (its UTF-8 bytes, used
// unchanged) or a recovery key. It borrows the secret; the caller owns it and
// keeps it alive while the Unlock is used.
class Unlock {
 public:
  static Unlock with_password(zub::ByteView password) { return Unlock(password, nullptr); }
  static Unlock with_recovery(const RecoveryKey& key) { return Unlock({}, &key); }

  bool is_password() const { return recovery_ == nullptr; }
  zub::ByteView password() const { return password_; }
  const RecoveryKey& recovery() const { return *recovery_; }

 private:
  Unlock(zub::ByteView p, const RecoveryKey* r) : password_(p), recovery_(r) {}
  zub::ByteView password_;
  const RecoveryKey* recovery_;
};

// Tries the slots of the secret's kind strictly in stored order and returns
// the first master key that unwraps. A password costs one Argon2id run per
// password slot; a config that was tampered with before its MAC can be
// checked may hold many expensive slots (the format's bounds allow it).
// With a password, a slot whose parameters fail (out of bounds, or memory that
// cannot be had) is remembered and reported when no slot opens; otherwise,
// and always with a recovery key, the error is WrongKey.
CryptoResult<Key32> open_master(std::span<const Slot> slots, const Unlock& unlock);

}  // namespace backup::crypto
