/*
 * Tests key slots end to end: encoding sizes and header bytes, decode's refusals, open_master with
 * password and recovery unlocks, and wrap and unwrap errors. KdfCounter and the allocation hook
 * change process-wide hooks in internal, so each is undone before its test ends, and ScopedRandom
 * swaps the random source so every draw fails.
 */
#include "backup/crypto/slot.h"

#include <gtest/gtest.h>

#include <vector>

#include "backup/crypto/kdf_internal.h"
#include "backup/crypto/open_master.h"
#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"

namespace backup::crypto {
namespace {

// Small Argon2id parameters keep these tests fast; the bounds are the same.
constexpr KdfParams kFast{8192, 1, 1};

Key32 master_key() { return random_key().value(); }

// Counts Argon2id runs while alive.
class KdfCounter {
 public:
  // The observer captures this, so the counter must outlive every open_master call it counts; the
  // destructor installs an empty observer.
  KdfCounter() { internal::set_kdf_observer([this](const KdfParams&) { ++runs; }); }
  ~KdfCounter() { internal::set_kdf_observer({}); }
  int runs = 0;
};

TEST(Slot, EncodeDecodeRoundTripsBothKinds) {
  const Key32 master = master_key();
  const auto pw = Slot::password(master, zub::as_bytes("pw"), kFast);
  const auto rk = RecoveryKey::generate();
  ASSERT_TRUE(pw.ok() && rk.ok());
  const auto rec = Slot::recovery(master, *rk);
  ASSERT_TRUE(rec.ok());
  const zub::Bytes pw_bytes = pw->encode();
  const zub::Bytes rec_bytes = rec->encode();
  ASSERT_EQ(pw_bytes.size(), 117u);
  ASSERT_EQ(rec_bytes.size(), 73u);
  EXPECT_EQ(pw_bytes[0], 1);
  EXPECT_EQ(rec_bytes[0], 2);
  // The stored header of a password slot is byte for byte its associated data.
  EXPECT_EQ(zub::Bytes(pw_bytes.begin(), pw_bytes.begin() + 45), password_aad(pw->salt, kFast));
  EXPECT_EQ(Slot::decode(pw_bytes).value(), *pw);
  EXPECT_EQ(Slot::decode(rec_bytes).value(), *rec);
}

TEST(Slot, DecodeRefusesWrongLengthsAndUnknownKinds) {
  struct Case {
    zub::Bytes bytes;
    const char* message;
  };
  // Length is checked per kind: 117 bytes with kind 2 fail like 116 or 118 with kind 1, while an
  // unknown kind is reported even at 1 byte.
  const Case cases[] = {
      {{}, "key slot failed authentication: modified or damaged"},
      {zub::Bytes(116, 1), "key slot failed authentication: modified or damaged"},
      {zub::Bytes(118, 1), "key slot failed authentication: modified or damaged"},
      {zub::Bytes(72, 2), "key slot failed authentication: modified or damaged"},
      {zub::Bytes(74, 2), "key slot failed authentication: modified or damaged"},
      {zub::Bytes(117, 2), "key slot failed authentication: modified or damaged"},
      {zub::Bytes(73, 3), "key slot type 3 (made by a newer zub?)"},
      {zub::Bytes(1, 0), "key slot type 0 (made by a newer zub?)"},
      {zub::Bytes(117, 255), "key slot type 255 (made by a newer zub?)"},
  };
  for (const auto& c : cases) {
    const auto r = Slot::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_error(r.error()).message(), c.message) << c.bytes.size();
  }
}

TEST(OpenMaster, PasswordSlotOpensWithItsPasswordOnly) {
  const Key32 master = master_key();
  const Slot s = Slot::password(master, zub::as_bytes("secret"), kFast).value();
  const std::vector<Slot> slots{s};
  EXPECT_TRUE(open_master(slots, Unlock::with_password(zub::as_bytes("secret"))).value().equals(master));
  // A trailing line break, a changed case, an empty password and a prefix each give the plain
  // wrong-key error.
  for (const char* wrong : {"secret\n", "Secret", "", "secre"}) {
    const auto r = open_master(slots, Unlock::with_password(zub::as_bytes(wrong)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CryptoError::wrong_key()) << wrong;
  }
}

// open_master tries password slots in order and stops at the first that unwraps: "A" opens slot
// one after one Argon2id run, "B" needs two, and "C" fails after running both.
TEST(OpenMaster, TwoPasswordSlotsCostOneArgon2RunEach) {
  const Key32 master = master_key();
  const std::vector<Slot> slots{Slot::password(master, zub::as_bytes("A"), kFast).value(),
                                Slot::password(master, zub::as_bytes("B"), kFast).value()};
  {
    KdfCounter count;
    EXPECT_TRUE(open_master(slots, Unlock::with_password(zub::as_bytes("A"))).value().equals(master));
    EXPECT_EQ(count.runs, 1);
  }
  {
    KdfCounter count;
    EXPECT_TRUE(open_master(slots, Unlock::with_password(zub::as_bytes("B"))).value().equals(master));
    EXPECT_EQ(count.runs, 2);
  }
  {
    KdfCounter count;
    EXPECT_FALSE(open_master(slots, Unlock::with_password(zub::as_bytes("C"))).ok());
    EXPECT_EQ(count.runs, 2);
  }
}

TEST(OpenMaster, AnOutOfBoundsSlotIsRememberedButDoesNotStopTheNext) {
  const Key32 master = master_key();
  Slot bad = Slot::password(master, zub::as_bytes("old"), kFast).value();
  bad.params.memory_kib = 4096;
  const std::vector<Slot> slots{bad, Slot::password(master, zub::as_bytes("good"), kFast).value()};
  // The out-of-bounds first slot does not stop the good second one from opening.
  EXPECT_TRUE(open_master(slots, Unlock::with_password(zub::as_bytes("good"))).value().equals(master));
  // With no slot opening, the remembered Unsupported error about the out-of-bounds slot is
  // returned instead of wrong_key.
  const auto r = open_master(slots, Unlock::with_password(zub::as_bytes("wrong")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_error(r.error()).message(),
            "password slot parameters KdfParams { memory_kib: 4096, iterations: 1, parallelism: 1 } "
            "(made by a newer zub?)");
}

TEST(OpenMaster, ASlotWhoseMemoryCannotBeHadIsSkipped) {
  const Key32 master = master_key();
  Slot big = Slot::password(master, zub::as_bytes("x"), kFast).value();
  big.params.memory_kib = kKdfMemoryMaxKib;  // refused by the hook below, as a full machine would
  const std::vector<Slot> slots{big, Slot::password(master, zub::as_bytes("good"), kFast).value()};
  // The hook refuses any allocation of 1 GiB or more, so the maximum-memory slot cannot run while
  // kFast's 8192 KiB slot can; it is removed before the assertions so a failing ASSERT cannot
  // leave it installed.
  internal::set_kdf_alloc_hook([](std::size_t bytes) { return bytes < (std::size_t{1} << 30); });
  const auto ok = open_master(slots, Unlock::with_password(zub::as_bytes("good")));
  const auto bad = open_master(slots, Unlock::with_password(zub::as_bytes("nope")));
  internal::set_kdf_alloc_hook({});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->equals(master));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), CryptoError::Unsupported);
  EXPECT_EQ(bad.error().text(), "password slot parameters " + debug_text(big.params));
}

TEST(OpenMaster, KindsNeverMix) {
  const Key32 master = master_key();
  const RecoveryKey rk = RecoveryKey::generate().value();
  const SecretBytes text = rk.display();
  const std::vector<Slot> slots{Slot::recovery(master, rk).value()};
  KdfCounter count;
  // a password equal to the recovery key's text does not open the recovery slot
  EXPECT_EQ(open_master(slots, Unlock::with_password(text)).error(), CryptoError::wrong_key());
  // No Argon2id run: a password unlock does not touch a recovery slot.
  EXPECT_EQ(count.runs, 0);
  EXPECT_TRUE(open_master(slots, Unlock::with_recovery(rk)).value().equals(master));

  const std::vector<Slot> only_password{Slot::password(master, text, kFast).value()};
  count.runs = 0;
  // A recovery unlock ignores password slots, again without a KDF run, and an empty slot list
  // gives wrong_key too.
  EXPECT_EQ(open_master(only_password, Unlock::with_recovery(rk)).error(), CryptoError::wrong_key());
  EXPECT_EQ(count.runs, 0);
  EXPECT_EQ(open_master({}, Unlock::with_password(text)).error(), CryptoError::wrong_key());
}

TEST(OpenMaster, AnyChangedStoredByteGivesWrongKey) {
  const Key32 master = master_key();
  const Slot good = Slot::password(master, zub::as_bytes("pw"), kFast).value();
  const zub::Bytes stored = good.encode();
  // salt, each parameter changed within its bounds, nonce, ciphertext, tag
  const std::size_t offsets[] = {1, 32, 33, 37, 41, 45, 69, 100, 116};
  for (std::size_t at : offsets) {
    zub::Bytes changed = stored;
    // Flipping bit 1 keeps the parameters in bounds, for example 8192 KiB becomes 8194 and 1
    // iteration becomes 3, so the failure comes from authentication and not from a bounds check.
    changed[at] ^= 2;
    const Slot s = Slot::decode(changed).value();
    ASSERT_TRUE(within_bounds(s.params)) << at;
    const std::vector<Slot> slots{s};
    EXPECT_EQ(open_master(slots, Unlock::with_password(zub::as_bytes("pw"))).error(), CryptoError::wrong_key()) << at;
  }
  const RecoveryKey rk = RecoveryKey::generate().value();
  zub::Bytes rec = Slot::recovery(master, rk).value().encode();
  // Byte 40 of a recovery slot falls in the ciphertext, which spans 25 to 56 after the kind byte
  // and the 24-byte nonce.
  rec[40] ^= 0x80;
  const std::vector<Slot> rslots{Slot::decode(rec).value()};
  EXPECT_EQ(open_master(rslots, Unlock::with_recovery(rk)).error(), CryptoError::wrong_key());
}

TEST(Wrap, WrongLengthWrongAadAndRandomFailure) {
  const Key32 kek = master_key();
  const Key32 master = master_key();
  const std::uint8_t aad[1] = {2};
  const Wrapped w = wrap(kek, aad, master).value();
  EXPECT_TRUE(unwrap(kek, aad, w).value().equals(master));
  // 71 bytes is one short of a wrapped key and is reported as damage, not as a wrong key.
  EXPECT_EQ(unwrap(kek, aad, zub::ByteView(w.data(), 71)).error(), CryptoError::damaged("key slot"));
  const std::uint8_t other_aad[1] = {1};
  EXPECT_EQ(unwrap(kek, other_aad, w).error(), CryptoError::wrong_key());
  // No request succeeds from here to the end of the test, so each call that needs a nonce, a salt
  // or fresh key bytes fails with random_failed.
  testing::ScopedRandom broken(testing::failing_random_after(0));
  EXPECT_EQ(wrap(kek, aad, master).error(), CryptoError::random_failed());
  EXPECT_EQ(Slot::password(master, zub::as_bytes("pw"), kFast).error(), CryptoError::random_failed());
  EXPECT_EQ(RecoveryKey::generate().error(), CryptoError::random_failed());
}

}  // namespace
}  // namespace backup::crypto
