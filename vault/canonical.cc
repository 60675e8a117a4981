/*
 * Produces the canonical JSON bytes of a value through the shared writer and names any byte string
 * by the lower-case hex of its SHA-256.
 */
#include "vault/canonical.h"

#include <sodium.h>

#include "util/json_writer.h"

namespace zub::vault {

Result<std::string> encoded(const nlohmann::json& value) {
  auto r = json::write(value, json::kCanonical);
  if (!r.ok()) {
    return Error::invalid_input("cannot store this value: " + r.error().message());
  }
  return std::move(r).value();
}

std::string identifier(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // Leaves out the NUL that sodium_bin2hex writes after the 64 digits.
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace zub::vault
