// The error value of key slots, key wrapping, sealing and the random source,
// and its one conversion into the program's error.
//
// A CryptoError is a small value (a variant and, for two variants, a text).
// Code that meets repository code converts it with to_error(); nothing else
// formats its messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace backup::crypto {

class CryptoError {
 public:
  enum Variant {
    WrongKey,      // no slot of the secret's kind unwrapped, or a failed decryption
    Damaged,       // carries a fixed object name ("key slot", "encryption", ...)
    Unsupported,   // carries a message; the data was made by a newer build
    RandomFailed,  // the operating system's random generator failed
  };

  static CryptoError wrong_key() { return CryptoError(WrongKey, {}); }
  // `name` is a fixed text ("key slot"); it is copied.
  static CryptoError damaged(std::string_view name) { return CryptoError(Damaged, std::string(name)); }
  static CryptoError unsupported(std::string message) { return CryptoError(Unsupported, std::move(message)); }
  static CryptoError random_failed() { return CryptoError(RandomFailed, {}); }

  Variant variant() const { return variant_; }
  // The carried name or message; empty for WrongKey and RandomFailed.
  const std::string& text() const { return text_; }

  bool operator==(const CryptoError&) const = default;

 private:
  CryptoError(Variant v, std::string text) : variant_(v), text_(std::move(text)) {}
  Variant variant_;
  std::string text_;
};

// The conversion into the program's error:
//   WrongKey      permission denied  "wrong password or recovery key (or not the key for this repository)"
//   Damaged       invalid data       "{name} failed authentication: modified or damaged"
//   Unsupported   unsupported        "{message} (made by a newer zub?)"
//   RandomFailed  other              "the operating system's random generator failed"
zub::Error to_error(const CryptoError& e);

// A value or a CryptoError.
template <class T>
using CryptoResult = zub::BasicResult<T, CryptoError>;

// Unwraps a CryptoResult inside a function that returns zub::Result, converting
// the error on the way out.
#define ZUB_TRY_CRYPTO(expr)                                                     \
  ({                                                                             \
    auto zub_try_crypto_result_ = (expr);                                        \
    if (!zub_try_crypto_result_.ok())                                            \
      return ::backup::crypto::to_error(zub_try_crypto_result_.error());         \
    std::move(zub_try_crypto_result_).value();                                   \
  })

// Unwraps a CryptoResult inside a function that returns a CryptoResult.
#define CRYPTO_TRY(expr)                                                         \
  ({                                                                             \
    auto crypto_try_result_ = (expr);                                            \
    if (!crypto_try_result_.ok()) return std::move(crypto_try_result_).take_error(); \
    std::move(crypto_try_result_).value();                                       \
  })

}  // namespace backup::crypto
