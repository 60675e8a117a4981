/*
 * Tests config decoding and encoding. Decode cases are hand-built by raw_config, which writes any
 * header values and raw slot records with filler for the id and MAC, so boundaries and error order
 * can be probed without keys. Encoding is pinned by a config built from a deterministic random
 * stream. Its MAC is checked against the b3sum tool when present, and a Python script unwraps its
 * password slot as an independent reader.
 */
#include "backup/repo/config.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "backup/crypto/open_master.h"
#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"
#include "util/blake3.h"

namespace backup::repo {
namespace {

using crypto::Key32;
using crypto::Keys;

// The bytes of a config with the given sizes and raw slot records.
zub::Bytes raw_config(std::uint16_t version, std::uint64_t flags, std::uint32_t pack, std::uint32_t min,
                      std::uint32_t avg, std::uint32_t max, const std::vector<zub::Bytes>& slots,
                      zub::ByteView extra = {}) {
  zub::Bytes out = {'Z', 'U', 'B', 'B', 'K', 'U', 'P', '1'};
  zub::put_le<std::uint16_t>(out, version);
  zub::put_le<std::uint64_t>(out, flags);
  out.insert(out.end(), 32, 0xAB);
  for (std::uint32_t v : {pack, min, avg, max}) zub::put_le<std::uint32_t>(out, v);
  zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(slots.size()));
  for (const auto& s : slots) {
    zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), 32, 0xEE);  // the MAC (not checked by decoding)
  return out;
}

zub::Bytes valid_sizes(std::vector<zub::Bytes> slots = {}) {
  return raw_config(1, 0, kDefaultPackTarget, kDefaultChunkMin, kDefaultChunkAvg, kDefaultChunkMax, slots);
}

// A 73-byte record whose first byte is 2: the "recovery slot" case shows decode accepts it, while
// "slot kind 3" shows a first byte of 3 is rejected as an unknown type.
zub::Bytes recovery_slot_bytes() {
  zub::Bytes s(73, 0x11);
  s[0] = 2;
  return s;
}

// Magic and a version, then zeros up to total, for probing how short inputs fail.
zub::Bytes header_then(std::size_t total, std::uint16_t version) {
  zub::Bytes b = {'Z', 'U', 'B', 'B', 'K', 'U', 'P', '1'};
  zub::put_le<std::uint16_t>(b, version);
  b.resize(total, 0);
  return b;
}

constexpr const char* kTruncated = "archive metadata is truncated";
constexpr const char* kDamaged = "repository config is damaged or was modified";
constexpr const char* kSlotDamaged = "key slot failed authentication: modified or damaged";

// Short cases trace the 40-byte floor. At 40 bytes the body is only the magic, so reading the
// version is truncated. At 42 bytes the version fits exactly, so version 2 fails on the version
// while version 1 fails reading the flags.
TEST(ConfigDecode, EdgeTable) {
  const std::uint32_t MiB = 1048576;
  struct Case {
    const char* what;
    zub::Bytes bytes;
    const char* message;  // empty: decodes
  };
  const Case cases[] = {
      {"39 bytes", zub::Bytes(39, 'Z'), "not an ZUB backup repository (config has no ZUBBKUP1 header)"},
      {"wrong magic", [] { auto b = valid_sizes(); b[7] = '2'; return b; }(),
       "not an ZUB backup repository (config has no ZUBBKUP1 header)"},
      {"40 bytes", header_then(40, 1), kTruncated},
      {"41 bytes", header_then(41, 1), kTruncated},
      {"42 bytes version 2", header_then(42, 2), "repository version 2; this zub reads version 1 (made by a newer zub?)"},
      {"42 bytes version 1", header_then(42, 1), kTruncated},
      {"flags 16", raw_config(1, 16, MiB, 64, 128, 129, {}),
       "repository needs features 0x10 that this zub does not know (made by a newer zub?)"},
      {"smallest sizes", raw_config(1, 0, MiB, 64, 128, 129, {}), ""},
      {"defaults", valid_sizes(), ""},
      {"largest sizes", raw_config(1, 0, 1073741824, 67108863, 67108864, 268435456, {}), ""},
      {"avg 96", raw_config(1, 0, MiB, 64, 96, 129, {}), kDamaged},
      {"avg 2^27", raw_config(1, 0, MiB, 64, 134217728, 268435456, {}), kDamaged},
      {"avg 32", raw_config(1, 0, MiB, 16, 32, 129, {}), kDamaged},
      {"min 63", raw_config(1, 0, MiB, 63, 128, 129, {}), kDamaged},
      {"min equal to avg", raw_config(1, 0, MiB, 128, 128, 129, {}), kDamaged},
      {"max equal to avg", raw_config(1, 0, MiB, 64, 128, 128, {}), kDamaged},
      {"max 2^28 + 1", raw_config(1, 0, MiB, 64, 128, 268435457, {}), kDamaged},
      {"pack 1 MiB - 1", raw_config(1, 0, MiB - 1, 64, 128, 129, {}), kDamaged},
      {"pack 1 GiB + 1", raw_config(1, 0, 1073741825, 64, 128, 129, {}), kDamaged},
      {"kind 1 slot of 116 bytes", valid_sizes({zub::Bytes(116, 1)}), kSlotDamaged},
      {"empty slot", valid_sizes({zub::Bytes{}}), kSlotDamaged},
      {"slot kind 3", valid_sizes({zub::Bytes(73, 3)}), "key slot type 3 (made by a newer zub?)"},
      {"slot error before range error", raw_config(1, 0, 1, 1, 1, 1, {zub::Bytes(116, 1)}), kSlotDamaged},
      {"slot count 0", valid_sizes(), ""},
      {"recovery slot", valid_sizes({recovery_slot_bytes()}), ""},
      {"bytes between slots and MAC",
       raw_config(1, 0, MiB, 64, 128, 129, {recovery_slot_bytes()}, zub::Bytes(7, 0x99)), ""},
  };
  for (const auto& c : cases) {
    const auto r = Config::decode(c.bytes);
    if (*c.message == 0) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(ConfigDecode, ASlotLengthPastTheMacIsTruncated) {
  zub::Bytes b = valid_sizes({recovery_slot_bytes()});
  // Byte 68 is the low byte of the first slot's length. With no extra bytes the body ends where
  // the 73-byte slot ends, so a length of 74 needs one byte of the MAC and the bounded reader
  // reports truncation.
  b[68] = 74;  // one byte more than the slot: it would reach into the MAC
  const auto r = Config::decode(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTruncated);
}

TEST(ConfigDecode, EveryPrefixGivesItsError) {
  const zub::Bytes full = raw_config(1, 0, 1048576, 64, 128, 129, {recovery_slot_bytes()});
  // full is 68 header bytes, 2 + 73 for the slot and 32 for the MAC, 175 in all. At n = 174 the
  // body is 142 bytes but the slot ends at 143, so even the longest prefix fails as truncated.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto r = Config::decode(zub::ByteView(full).first(n));
    ASSERT_FALSE(r.ok()) << n;
    const char* expected = n < 40 ? "not an ZUB backup repository (config has no ZUBBKUP1 header)" : kTruncated;
    // a prefix cut inside the slot record or its MAC: still truncated until the
    // whole slot and a 32-byte tail are there
    EXPECT_EQ(r.error().message(), expected) << n;
  }
  EXPECT_TRUE(Config::decode(full).ok());
}

// A config with no slots decodes, and the failure shows only when opening the master key, as a
// wrong-key message.
TEST(ConfigDecode, SlotCountZeroOpensToWrongKey) {
  const auto d = Config::decode(valid_sizes()).value();
  EXPECT_TRUE(d.config.slots.empty());
  const auto r = crypto::open_master(d.config.slots, crypto::Unlock::with_password(zub::as_bytes("pw")));
  EXPECT_EQ(crypto::to_error(r.error()).message(),
            "wrong password or recovery key (or not the key for this repository)");
}

TEST(ConfigDecode, AHugeSlotCountWithFewBytesReservesNothingLarge) {
  zub::Bytes b = valid_sizes();
  // Bytes 66 and 67 hold the slot count. 0xFFFF with no slot bytes fails on the first length read,
  // and the reserve is bounded by the remaining bytes over two, here zero.
  b[66] = 0xFF;
  b[67] = 0xFF;
  const auto r = Config::decode(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTruncated);
}

// A new repository's config, built from a fixed random stream: repository id,
// master key and recovery key, then the password slot's salt and nonce and the
// recovery slot's nonce. Pinned: these bytes may never change.
struct NewConfig {
  Config config;
  Keys keys;
  zub::Bytes bytes;
};

NewConfig fixed_new_config() {
  // Replaces the random source for this scope, so ids, keys, salts and nonces come from a counting
  // stream and the encoded bytes are the same on every run.
  crypto::testing::ScopedRandom fixed(crypto::testing::counting_random(0));
  NewConfig n;
  n.config.repo_id = [] {
    Id id;
    (void)crypto::fill_random(id);
    return id;
  }();
  const Key32 master = crypto::random_key().value();
  const crypto::RecoveryKey rk = crypto::RecoveryKey::generate().value();
  n.config.slots.push_back(crypto::Slot::password(master, zub::as_bytes("golden password"), {}).value());
  n.config.slots.push_back(crypto::Slot::recovery(master, rk).value());
  n.keys = Keys::derive(master);
  n.bytes = n.config.encode(n.keys);
  return n;
}

TEST(ConfigEncode, GoldenNewRepositoryConfig) {
  const NewConfig n = fixed_new_config();
  // 294 bytes: 68 of header, 2 + 117 for the password slot, 2 + 73 for the recovery slot and 32 of
  // MAC.
  ASSERT_EQ(n.bytes.size(), 294u);
  EXPECT_EQ(zub::blake3::to_hex(zub::ByteView(n.bytes).first(68)),
            "5a5542424b55503101000000000000000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "00000001"     // pack target 16 MiB
            "00000400"     // chunk min 256 KiB
            "00001000"     // chunk avg 1 MiB
            "00004000"     // chunk max 4 MiB
            "0200");       // two slots
  // Hashing the whole object pins the slots and MAC too, which the prefix check above leaves out.
  EXPECT_EQ(zub::blake3::to_hex(zub::blake3::hash(n.bytes)), "f3ec5631733dd66628a04d79b0f03965e6fe96d6a611a008fea422dd7fae72a8");
  const auto d = Config::decode(n.bytes).value();
  EXPECT_EQ(d.config, n.config);
  EXPECT_TRUE(mac_matches(d, n.keys));
  EXPECT_EQ(d.body, n.config.body());
}

TEST(ConfigEncode, MacAgreesWithB3sumAndCoversEveryByte) {
  const NewConfig n = fixed_new_config();
  const zub::Bytes body = n.config.body();
  if (crypto::testing::have_tool("b3sum")) {
    crypto::testing::TempFile body_file(body);
    crypto::testing::TempFile key_file(n.keys.config.view());
    // b3sum in keyed mode reads the 32-byte key from standard input and hashes the body file; its
    // output must equal the stored MAC.
    EXPECT_EQ(crypto::testing::command_output("b3sum --no-names --keyed " + body_file.path() + " < " + key_file.path()),
              zub::blake3::to_hex(zub::ByteView(n.bytes).last(32)));
  }
  // Flips the low bit of every seventh byte. A change that still decodes must break the MAC, while
  // a change that makes decoding fail is accepted.
  for (std::size_t at = 0; at < n.bytes.size(); at += 7) {
    zub::Bytes changed = n.bytes;
    changed[at] ^= 0x01;
    const auto d = Config::decode(changed);
    if (d.ok()) {
      EXPECT_FALSE(mac_matches(*d, n.keys)) << at;
    }
  }
}

// An independent reader (python3-argon2 and PyNaCl) unwraps the password slot
// of the pinned config and finds the same master key.
TEST(ConfigEncode, PythonUnwrapsThePasswordSlot) {
  int rc = -1;
  // Only the exit code matters: the import fails without either module, and the test is then
  // skipped.
  crypto::testing::command_output("/usr/bin/python3 -c 'import argon2, nacl' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "python3-argon2 or python3-nacl is not installed";
  const NewConfig n = fixed_new_config();
  crypto::testing::TempFile config(n.bytes);
  // The script reads the first slot's length at bytes 68..70 and expects 117 and kind 1. It takes
  // the 32-byte salt and three u32 Argon2 parameters and derives the key-encryption key with
  // Argon2id. It then decrypts the wrapped master (a 24-byte nonce, then ciphertext) with
  // XChaCha20-Poly1305, using the first 45 slot bytes as associated data.
  const std::string script =
      "import sys\n"
      "from argon2.low_level import hash_secret_raw, Type\n"
      "import nacl.bindings as b\n"
      "c = open(sys.argv[1], 'rb').read()\n"
      "assert c[:8] == b'ZUBBKUP1'\n"
      "L = int.from_bytes(c[68:70], 'little'); s = c[70:70 + L]\n"
      "assert L == 117 and s[0] == 1\n"
      "salt = s[1:33]; m, t, p = (int.from_bytes(s[33 + 4 * i:37 + 4 * i], 'little') for i in range(3))\n"
      "kek = hash_secret_raw(b'golden password', salt, time_cost=t, memory_cost=m, parallelism=p,\n"
      "                      hash_len=32, type=Type.ID, version=19)\n"
      "w = s[45:]\n"
      "print(b.crypto_aead_xchacha20poly1305_ietf_decrypt(w[24:], s[:45], w[:24], kek).hex())\n";
  crypto::testing::TempFile script_file(zub::as_bytes(script));
  // the fixed random stream gave the repository id first, then the master key
  std::string master_hex;
  // Values 32 through 63 as two-digit hex: the stream bytes that follow the 32 used for the
  // repository id.
  for (int i = 32; i < 64; ++i) master_hex += fmt::format("{:02x}", i);
  EXPECT_EQ(crypto::testing::command_output("/usr/bin/python3 " + script_file.path() + " " + config.path()), master_hex);
}

}  // namespace
}  // namespace backup::repo
