/*
 * Tests the envelope round trip, its byte layout, and a fixed-nonce golden output. Also tests the
 * order of open's checks, that every truncation is rejected, and that seal fails when the random
 * source fails. A last test, skipped when PyNaCl is absent, has Python decrypt an envelope sealed
 * here and seal one that open accepts, checking the layout against an independent implementation.
 */
#include "backup/crypto/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"
#include "util/blake3.h"

namespace backup::crypto {
namespace {

// Reuses the BLAKE3 helper's hex encoder only to print bytes for comparison.
std::string hex(zub::ByteView b) { return zub::blake3::to_hex(b); }

// A fixed 32-byte context. The Python scripts below rebuild it as bytes([0x42]) * 32, so both
// sides must agree on it.
const zub::Bytes kContext(32, 0x42);

TEST(Envelope, SealOpenRoundTripAndLayout) {
  const Key32 key = random_key().value();
  const zub::Bytes plain = {1, 2, 3, 4, 5};
  const zub::Bytes sealed = seal(key, kTreeBlob, kContext, plain).value();
  // The envelope is always 42 bytes longer than the plaintext: 5 bytes in, 47 out.
  ASSERT_EQ(sealed.size(), plain.size() + 42);
  EXPECT_EQ(sealed[0], 1);
  EXPECT_EQ(sealed[1], kTreeBlob);
  const SecretBytes back = open(key, kTreeBlob, kContext, sealed).value();
  EXPECT_EQ(zub::Bytes(back.begin(), back.end()), plain);
  // a new nonce every time
  EXPECT_NE(seal(key, kTreeBlob, kContext, plain).value(), sealed);
}

TEST(Envelope, GoldenWithAFixedNonce) {
  Key32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  // confirmed once with PyNaCl over the same key, nonce and associated data
  testing::ScopedRandom fixed(testing::counting_random(0));
  const zub::Bytes sealed = seal(key, kSnapshot, kContext, zub::as_bytes("snapshot record")).value();
  EXPECT_EQ(hex(zub::ByteView(sealed).first(26)), "0105000102030405060708090a0b0c0d0e0f1011121314151617");
  EXPECT_EQ(hex(zub::ByteView(sealed).subspan(26)),
            "138cebfffac59d44fad91c4ffbad8f46be3d19197d164f9a2ee05752c4ac6f");
}

TEST(Envelope, OpenChecksInOrder) {
  const Key32 key = random_key().value();
  const Key32 other_key = random_key().value();
  const zub::Bytes sealed = seal(key, kDataBlob, kContext, zub::as_bytes("chunk")).value();
  // An empty plaintext gives an envelope of exactly the overhead. It sits on the length boundary
  // used by the first two cases.
  const zub::Bytes empty = seal(key, kSnapshot, kContext, {}).value();
  ASSERT_EQ(empty.size(), 42u);
  // Takes its copy by value, so each case changes one byte without touching the shared envelope.
  auto with = [](zub::Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  zub::Bytes other_context = kContext;
  other_context[0] ^= 1;
  struct Case {
    const char* what;
    const Key32* key;
    std::uint8_t kind;
    zub::Bytes context;
    zub::Bytes sealed;
    const char* message;  // empty: opens
  };
  // The cases follow open's check order. The 2-byte version-0 input fails the length check before
  // its version is read, and the 42-byte version-2 input reports Unsupported before kind or tag
  // are looked at. A kind byte changed to the expected value passes the kind check but fails
  // authentication.
  const Case cases[] = {
      {"41 bytes", &key, kSnapshot, kContext, zub::Bytes(empty.begin(), empty.end() - 1),
       "snapshot failed authentication: modified or damaged"},
      {"42 bytes, empty plaintext", &key, kSnapshot, kContext, empty, ""},
      {"version 2", &key, kSnapshot, kContext, with(empty, 0, 2),
       "snapshot envelope version 2 (made by a newer zub?)"},
      {"version 0 short", &key, kIndexSegment, kContext, zub::Bytes{0, 4},
       "index segment failed authentication: modified or damaged"},
      {"kind 1 opened as kind 2", &key, kTreeBlob, kContext, sealed,
       "tree blob failed authentication: modified or damaged"},
      {"kind byte changed to the expected one", &key, kTreeBlob, kContext, with(sealed, 1, kTreeBlob),
       "tree blob failed authentication: modified or damaged"},
      {"another context", &key, kDataBlob, other_context, sealed,
       "data blob failed authentication: modified or damaged"},
      {"another key", &other_key, kDataBlob, kContext, sealed,
       "data blob failed authentication: modified or damaged"},
      {"changed tag", &key, kDataBlob, kContext, with(sealed, sealed.size() - 1, sealed.back() ^ 1),
       "data blob failed authentication: modified or damaged"},
      {"changed nonce", &key, kDataBlob, kContext, with(sealed, 2, sealed[2] ^ 1),
       "data blob failed authentication: modified or damaged"},
      {"pack header", &key, kPackHeader, kContext, zub::Bytes(10, 1),
       "pack header failed authentication: modified or damaged"},
  };
  for (const auto& c : cases) {
    const auto r = open(*c.key, c.kind, c.context, c.sealed);
    // An empty expected message marks the one case that must open.
    if (*c.message == 0) {
      EXPECT_TRUE(r.ok()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(to_error(r.error()).message(), c.message) << c.what;
  }
}

TEST(Envelope, EveryPrefixFailsAsDamaged) {
  const Key32 key = random_key().value();
  const zub::Bytes sealed = seal(key, kDataBlob, kContext, zub::as_bytes("a chunk of some file")).value();
  // Lengths 0..41 fail the length check. From 42 up the header is intact but ciphertext and tag
  // are cut, so authentication fails. Every length gives Damaged "data blob".
  for (std::size_t n = 0; n < sealed.size(); ++n) {
    const auto r = open(key, kDataBlob, kContext, zub::ByteView(sealed).first(n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_EQ(r.error(), CryptoError::damaged("data blob")) << n;
  }
  EXPECT_TRUE(open(key, kDataBlob, kContext, sealed).ok());
}

TEST(Envelope, RandomFailureSealsNothing) {
  const Key32 key = random_key().value();
  // With every draw failing, seal cannot get a nonce and returns RandomFailed before encrypting.
  testing::ScopedRandom broken(testing::failing_random_after(0));
  EXPECT_EQ(seal(key, kDataBlob, kContext, zub::as_bytes("x")).error(), CryptoError::random_failed());
}

constexpr const char* kPython = "/usr/bin/python3";

// Exit status 0 from importing the bindings means PyNaCl is usable; any other status, or a missing
// interpreter, skips the test.
bool have_nacl() {
  int rc = -1;
  testing::command_output(std::string(kPython) + " -c 'import nacl.bindings' 2>/dev/null", &rc);
  return rc == 0;
}

TEST(Envelope, PyNaClOpensOursAndWeOpenItsOwn) {
  if (!have_nacl()) GTEST_SKIP() << "python3-nacl is not installed";
  const Key32 key = random_key().value();
  const zub::Bytes plain = random_bytes(1000).value();
  const zub::Bytes sealed = seal(key, kIndexSegment, kContext, plain).value();
  testing::TempFile sealed_file(sealed);
  testing::TempFile key_file(key.view());
  // Slices the envelope by the documented offsets: nonce s[2:26], ciphertext and tag s[26:],
  // associated data version 1 plus the kind byte plus the context.
  const std::string script =
      "import sys, nacl.bindings as b\n"
      "key = open(sys.argv[1], 'rb').read(); s = open(sys.argv[2], 'rb').read()\n"
      "ctx = bytes([0x42]) * 32\n"
      "pt = b.crypto_aead_xchacha20poly1305_ietf_decrypt(s[26:], bytes([1, s[1]]) + ctx, s[2:26], key)\n"
      "print(pt.hex())\n";
  testing::TempFile script_file(zub::as_bytes(script));
  EXPECT_EQ(testing::command_output(std::string(kPython) + " " + script_file.path() + " " + key_file.path() + " " +
                                    sealed_file.path()),
            hex(plain));

  // Builds an index segment envelope (kind 4) byte by byte in Python. open accepting it shows the
  // header, nonce position and associated data match this implementation.
  const std::string maker =
      "import sys, os, nacl.bindings as b\n"
      "key = open(sys.argv[1], 'rb').read(); n = os.urandom(24)\n"
      "ad = bytes([1, 4]) + bytes([0x42]) * 32\n"
      "ct = b.crypto_aead_xchacha20poly1305_ietf_encrypt(b'sealed in python', ad, n, key)\n"
      "print((bytes([1, 4]) + n + ct).hex())\n";
  testing::TempFile maker_file(zub::as_bytes(maker));
  const zub::Bytes theirs =
      testing::from_hex(testing::command_output(std::string(kPython) + " " + maker_file.path() + " " + key_file.path()));
  const auto opened = open(key, kIndexSegment, kContext, theirs);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "sealed in python");
}

}  // namespace
}  // namespace backup::crypto
