// A text that holds a secret (a password, a recovery key as typed, a line of
// standard input), kept in a crypto::SecretBytes: every buffer it used is
// zeroed when released or outgrown, and clear() zeroes the contents in place.
// Copies are deep and zeroed the same way. One owner at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "backup/crypto/secret.h"
#include "util/bytes.h"

namespace backup::prompt {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(text.begin(), text.end()) {}

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  zub::ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  char back() const { return static_cast<char>(bytes_.back()); }

  void push_back(char c) { bytes_.push_back(static_cast<std::uint8_t>(c)); }
  void pop_back() {
    bytes_.back() = 0;
    bytes_.pop_back();
  }
  // Zeroes the contents and keeps the buffer.
  void clear() {
    crypto::wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.view() == b.view(); }

 private:
  crypto::SecretBytes bytes_;
};

}  // namespace backup::prompt
