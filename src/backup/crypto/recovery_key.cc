/*
 * Converts a 32-byte recovery key to and from its text form. display packs the key bits five at a
 * time into alphabet characters, appends the four check characters and inserts a dash after every
 * four. parse decodes UTF-8, drops separators, maps each character to its value, rebuilds the
 * bits, then checks the zero padding and the checksum. Both paths share checksum.
 */
#include "backup/crypto/recovery_key.h"

#include <blake3.h>
#include <fmt/format.h>

#include "backup/crypto/random.h"

namespace backup::crypto {
namespace {

constexpr std::size_t kChars = 56;
constexpr std::size_t kKeyChars = 52;

// Unicode's White_Space property, complete (it has been stable since 6.3).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at text[i]; advances i. An invalid sequence
// yields U+FFFD and one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the length and keeps its payload bits. min is the smallest code point that
  // length may encode, which lets overlong forms be caught below.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  // For C3 A9 the payload is 0x03 << 6 | 0x29 = 0xE9, which passes the checks and consumes two
  // bytes.
  i += len;
  return cp;
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Value of an accepted character, or -1.
int value_of(char32_t c) {
  // Lower case is folded first, so i, l and o take the same substitutions as I, L and O.
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == 'I' || c == 'L') c = '1';
  if (c == 'O') c = '0';
  // Anything outside ASCII is rejected before the cast to char, which would otherwise truncate it
  // onto an ASCII byte.
  if (c >= 0x80) return -1;
  const auto at = kRecoveryAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

zub::Error typo() { return zub::Error::invalid_input("this recovery key has a typo (the checksum does not match)"); }

}  // namespace

CryptoResult<RecoveryKey> RecoveryKey::generate() { return RecoveryKey(CRYPTO_TRY(random_key())); }

std::array<char, 4> checksum(const RecoveryKey& key) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, key.bytes().data(), key.bytes().size());
  std::uint8_t digest[4];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  wipe(&h, sizeof h);
  std::array<char, 4> out;
  // Each of the first four digest bytes keeps its low five bits, a value 0..31 that indexes the
  // 32-character alphabet.
  for (int i = 0; i < 4; ++i) out[i] = kRecoveryAlphabet[digest[i] & 31];
  return out;
}

SecretBytes RecoveryKey::display() const {
  SecretBytes chars;
  chars.reserve(kChars);
  for (std::size_t c = 0; c < kKeyChars; ++c) {
    unsigned v = 0;
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = c * 5 + b;
      // Bit i of the key is bit 7 - i % 8 of byte i / 8, most significant first. Bits 256..259 are
      // padding zeros, so character 51 holds bit 255 followed by four zeros.
      const unsigned x = bit < 256 ? (bytes_[bit / 8] >> (7 - bit % 8)) & 1 : 0;
      v = (v << 1) | x;
    }
    chars.push_back(static_cast<std::uint8_t>(kRecoveryAlphabet[v]));
  }
  for (char c : checksum(*this)) chars.push_back(static_cast<std::uint8_t>(c));
  SecretBytes out;
  out.reserve(kRecoveryTextSize);
  for (std::size_t i = 0; i < kChars; ++i) {
    // A dash goes before positions 4, 8, .. 52, so 13 dashes plus 56 characters make the 69 of
    // kRecoveryTextSize.
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(chars[i]);
  }
  return out;
}

zub::Result<RecoveryKey> RecoveryKey::parse(std::string_view text) {
  SecretKey<kChars> values;  // zeroed on every path out
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c == '-' || is_white_space(c)) continue;
    const int v = value_of(c);
    if (v < 0) {
      const char32_t shown = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
      return zub::Error::invalid_input(fmt::format("'{}' is not a recovery key character", utf8(shown)));
    }
    // Counting continues past 56 without storing, so the length error reports the true number of
    // characters.
    if (count < kChars) values[count] = static_cast<std::uint8_t>(v);
    ++count;
  }
  if (count != kChars)
    return zub::Error::invalid_input(fmt::format("a recovery key has {} characters; this has {}", kChars, count));

  Key32 bytes;
  // The inverse of display's packing: bit b comes from bit 4 - b % 5 of value b / 5.
  for (std::size_t bit = 0; bit < 260; ++bit) {
    const unsigned x = (values[bit / 5] >> (4 - bit % 5)) & 1;
    if (bit < 256) {
      bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (x << (7 - bit % 8)));
    } else if (x != 0) {
      return typo();
    }
  }
  RecoveryKey key(bytes);
  const auto check = checksum(key);
  for (int i = 0; i < 4; ++i) {
    // Values are mapped back to alphabet characters, so a typed I, L or O compares as the digit it
    // reads as.
    if (kRecoveryAlphabet[values[kKeyChars + i]] != check[i]) return typo();
  }
  return key;
}

}  // namespace backup::crypto
