/*
 * Thin libsodium wrappers: wipe zeroes n bytes and skips an n of zero; constant_time_equal tests
 * sodium_memcmp for 0.
 */
#include "backup/crypto/secret.h"

#include <sodium.h>

namespace backup::crypto {

void wipe(void* p, std::size_t n) {
  if (n != 0) sodium_memzero(p, n);
}

bool constant_time_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return sodium_memcmp(a, b, n) == 0;
}

}  // namespace backup::crypto
