/*
 * Runs sodium_init once through a function-local static; if it throws, the static stays
 * uninitialised and the next call tries again.
 */
#include "backup/crypto/sodium_init.h"

#include <sodium.h>

#include <stdexcept>

namespace backup::crypto {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    return true;
  }();
  (void)ready;
}

}  // namespace backup::crypto
