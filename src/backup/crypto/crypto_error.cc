/*
 * Converts each CryptoError variant into the program's error kind and message. Damaged and
 * Unsupported put their carried text before a fixed suffix.
 */
#include "backup/crypto/crypto_error.h"

namespace backup::crypto {

zub::Error to_error(const CryptoError& e) {
  switch (e.variant()) {
    case CryptoError::WrongKey:
      return {zub::ErrorKind::PermissionDenied,
              "wrong password or recovery key (or not the key for this repository)"};
    case CryptoError::Damaged:
      return zub::Error::invalid_data(e.text() + " failed authentication: modified or damaged");
    case CryptoError::Unsupported:
      return zub::Error::unsupported(e.text() + " (made by a newer zub?)");
    case CryptoError::RandomFailed:
      // RandomFailed leaves the switch, so the return after it also answers any variant value
      // outside the enum.
      break;
  }
  return zub::Error::other("the operating system's random generator failed");
}

}  // namespace backup::crypto
