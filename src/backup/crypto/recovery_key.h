// The recovery key and its text form.
//
// Text: 56 characters of the alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
// (value = position): 52 carry the 256 key bits, five bits each, most
// significant first (the 52nd holds the last bit and four zero bits, so it is
// "0" or "G"), then 4 check characters: the low five bits of the first four
// bytes of the plain BLAKE3 of the key. Shown as 14 groups of four joined by
// "-" (69 characters).
#pragma once

#include <array>
#include <string_view>

#include "backup/crypto/crypto_error.h"
#include "backup/crypto/secret.h"
#include "util/error.h"

namespace backup::crypto {

inline constexpr std::string_view kRecoveryAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kRecoveryTextSize = 69;

class RecoveryKey {
 public:
  explicit RecoveryKey(const Key32& bytes) : bytes_(bytes) {}

  // A fresh key from the random source.
  static CryptoResult<RecoveryKey> generate();

  // Reads what a user typed: white space (Unicode White_Space) and "-" are
  // skipped, ASCII letters are upper-cased, "I" and "L" read as "1", "O" as
  // "0". Errors (kind invalid input), in this order of checking:
  //   "'{}' is not a recovery key character"   (the character, upper-cased)
  //   "a recovery key has 56 characters; this has {}"
  //   "this recovery key has a typo (the checksum does not match)"
  static zub::Result<RecoveryKey> parse(std::string_view text);

  // The 69-character grouped text, in a zeroing buffer (it is the secret).
  SecretBytes display() const;

  const Key32& bytes() const { return bytes_; }

 private:
  Key32 bytes_;
};

// The four check characters of a key.
std::array<char, 4> checksum(const RecoveryKey& key);

}  // namespace backup::crypto
