/*
 * Checks that every CryptoError variant converts to the expected error kind and exact message.
 * Also checks that ZUB_TRY_CRYPTO yields the value on success and returns the converted error on
 * failure.
 */
#include "backup/crypto/crypto_error.h"

#include <gtest/gtest.h>

namespace backup::crypto {
namespace {

TEST(CryptoError, ConversionGivesTheKindAndTheFullMessage) {
  struct Case {
    CryptoError error;
    zub::ErrorKind kind;
    const char* message;
  };
  // One case per variant; the Damaged and Unsupported cases show the carried text ("key slot",
  // "key slot type 3") in front of the suffix.
  const Case cases[] = {
      {CryptoError::wrong_key(), zub::ErrorKind::PermissionDenied,
       "wrong password or recovery key (or not the key for this repository)"},
      {CryptoError::damaged("key slot"), zub::ErrorKind::InvalidData,
       "key slot failed authentication: modified or damaged"},
      {CryptoError::unsupported("key slot type 3"), zub::ErrorKind::Unsupported,
       "key slot type 3 (made by a newer zub?)"},
      {CryptoError::random_failed(), zub::ErrorKind::Other,
       "the operating system's random generator failed"},
  };
  for (const auto& c : cases) {
    const zub::Error e = to_error(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

// On success the value gets one added (41 gives 42); on failure the macro returns early through
// to_error, so the addition never runs.
zub::Result<int> converts(CryptoResult<int> r) { return ZUB_TRY_CRYPTO(std::move(r)) + 1; }

TEST(CryptoError, TryMacroConvertsOnTheWayOut) {
  EXPECT_EQ(converts(41).value(), 42);
  const auto r = converts(CryptoError::damaged("pack header"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pack header failed authentication: modified or damaged");
}

}  // namespace
}  // namespace backup::crypto
