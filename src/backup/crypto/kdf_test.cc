/*
 * Tests the password key derivation: the bounds table and debug text, agreement with the argon2
 * command-line tool, failure without an abort when the allocation hook refuses memory, and a
 * result that changes with every input.
 */
#include "backup/crypto/kdf.h"

#include <gtest/gtest.h>

#include "backup/crypto/kdf_internal.h"
#include "backup/crypto/testing.h"
#include "util/blake3.h"

namespace backup::crypto {
namespace {

// 32 ASCII bytes, so the argon2 command can take the salt as an argument.
constexpr std::string_view kAsciiSalt = "zub-argon2-oracle-salt-32-bytes!";

// Copies the 32 ASCII characters into a Salt, whose size they match exactly.
Salt ascii_salt() {
  Salt s;
  std::copy(kAsciiSalt.begin(), kAsciiSalt.end(), s.begin());
  return s;
}

TEST(KdfParams, DebugTextOfTheDefaults) {
  EXPECT_EQ(debug_text(KdfParams{}), "KdfParams { memory_kib: 65536, iterations: 3, parallelism: 1 }");
}

TEST(KdfParams, BoundsTable) {
  struct Case {
    KdfParams p;
    bool accepted;
  };
  // Each bound is tested on both sides: 8192 and 4194304 KiB, 1 and 64 iterations, and 1 and 16
  // lanes pass, and one step beyond each fails.
  const Case cases[] = {
      {{8192, 3, 1}, true},     {{4194304, 3, 1}, true}, {{65536, 1, 1}, true},  {{65536, 64, 1}, true},
      {{65536, 3, 16}, true},   {{8191, 3, 1}, false},   {{4194305, 3, 1}, false}, {{65536, 0, 1}, false},
      {{65536, 65, 1}, false},  {{65536, 3, 0}, false},  {{65536, 3, 17}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within_bounds(c.p), c.accepted) << debug_text(c.p);
    if (!c.accepted) {
      // Rejected parameters must also fail password_kek before it runs, with the parameters in the
      // message.
      const auto r = password_kek(zub::as_bytes("pw"), ascii_salt(), c.p);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(to_error(r.error()).message(),
                "password slot parameters " + debug_text(c.p) + " (made by a newer zub?)");
    }
  }
}

TEST(PasswordKek, AgreesWithTheArgon2Command) {
  if (!testing::have_tool("argon2")) GTEST_SKIP() << "the argon2 command is not installed";
  for (std::uint32_t lanes : {1u, 4u}) {
    const KdfParams p{65536, 3, lanes};
    const auto kek = password_kek(zub::as_bytes("correct horse"), ascii_salt(), p);
    ASSERT_TRUE(kek.ok());
    // printf %s feeds the password without a trailing newline, and -l 32 -r asks for 32 bytes as
    // raw hex, which is compared with the lowercase hex of the key.
    const std::string expected = testing::command_output("printf %s 'correct horse' | argon2 '" + std::string(kAsciiSalt) +
                                                         "' -id -t 3 -k 65536 -p " + std::to_string(lanes) + " -l 32 -r");
    EXPECT_EQ(zub::blake3::to_hex(kek->view()), expected) << "lanes " << lanes;
  }
}

TEST(PasswordKek, MemoryThatCannotBeHadFailsTheSlotWithoutAnAbort) {
  // Every allocation is refused, so libargon2 returns its memory error instead of aborting.
  internal::set_kdf_alloc_hook([](std::size_t) { return false; });
  const KdfParams p{8192, 1, 1};
  const auto r = password_kek(zub::as_bytes("pw"), ascii_salt(), p);
  // The hook is removed before any ASSERT can return early, so later tests see real allocation.
  internal::set_kdf_alloc_hook({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), CryptoError::Unsupported);
  EXPECT_EQ(r.error().text(), "password slot parameters " + debug_text(p));
  // The same call succeeds once the hook is gone, so the failure came from the hook alone.
  EXPECT_TRUE(password_kek(zub::as_bytes("pw"), ascii_salt(), p).ok());
}

TEST(PasswordKek, DependsOnPasswordSaltAndEveryParameter) {
  const KdfParams base{8192, 1, 1};
  const auto a = password_kek(zub::as_bytes("pw"), ascii_salt(), base);
  Salt other_salt = ascii_salt();
  other_salt[31] ^= 1;
  // Each variant changes one input by the smallest step: a trailing newline, one salt bit, or one
  // unit of memory, iterations or lanes.
  const CryptoResult<Key32> variants[] = {
      password_kek(zub::as_bytes("pw\n"), ascii_salt(), base),
      password_kek(zub::as_bytes("pw"), other_salt, base),
      password_kek(zub::as_bytes("pw"), ascii_salt(), {8193, 1, 1}),
      password_kek(zub::as_bytes("pw"), ascii_salt(), {8192, 2, 1}),
      password_kek(zub::as_bytes("pw"), ascii_salt(), {8192, 1, 2}),
  };
  ASSERT_TRUE(a.ok());
  for (const auto& v : variants) {
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(a->equals(*v));
  }
}

}  // namespace
}  // namespace backup::crypto
