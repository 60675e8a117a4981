// Key slots: the master key wrapped under one secret.
//
// Password slot, 117 bytes: kind 1 (1), salt (32), memory_kib, iterations,
// parallelism (u32 LE each), wrapped master key (72).
// Recovery slot, 73 bytes: kind 2 (1), wrapped master key (72).
// The wrap's associated data repeats the slot's leading fields: password_aad
// (45 bytes) for a password slot, the single byte 2 for a recovery slot, so a
// changed salt or parameter makes the slot fail to unwrap.
#pragma once

#include <cstdint>

#include "backup/crypto/crypto_error.h"
#include "backup/crypto/kdf.h"
#include "backup/crypto/recovery_key.h"
#include "backup/crypto/secret.h"
#include "backup/crypto/wrap.h"
#include "util/bytes.h"

namespace backup::crypto {

inline constexpr std::size_t kPasswordSlotSize = 117;
inline constexpr std::size_t kRecoverySlotSize = 73;

struct Slot {
  enum Kind : std::uint8_t { kPassword = 1, kRecovery = 2 };

  Kind kind = kPassword;
  Wrapped wrapped{};
  Salt salt{};          // password slots only
  KdfParams params{};   // password slots only

  bool is_password() const { return kind == kPassword; }

  // A new password slot with a fresh salt; errors of password_kek and wrap.
  static CryptoResult<Slot> password(const Key32& master, zub::ByteView password, const KdfParams& params);
  // A new recovery slot; errors of wrap.
  static CryptoResult<Slot> recovery(const Key32& master, const RecoveryKey& key);

  // 117 or 73 bytes.
  zub::Bytes encode() const;
  // Damaged "key slot" for an empty slot or a wrong length for its kind;
  // Unsupported "key slot type {k}" for another kind.
  static CryptoResult<Slot> decode(zub::ByteView bytes);

  bool operator==(const Slot&) const = default;
};

// The 45-byte associated data of a password slot.
zub::Bytes password_aad(const Salt& salt, const KdfParams& params);

// The key-encryption key of a recovery slot.
Key32 recovery_kek(const RecoveryKey& key);

}  // namespace backup::crypto
