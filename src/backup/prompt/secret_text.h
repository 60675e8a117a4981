// A text that holds a secret (a password, a recovery key as typed, a line of
// standard input). Every buffer it ever used is overwritten with zeros before it
// is released: on growth, on clear() and on destruction. Copies are deep and
// zeroed the same way. Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "util/bytes.h"

namespace backup::prompt {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(const SecretText& other);
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const { return {data_.get(), size_}; }
  zub::ByteView bytes() const { return zub::as_bytes(view()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char back() const { return data_[size_ - 1]; }

  void push_back(char c);
  void pop_back() { data_[--size_] = 0; }
  // Zeroes the contents and keeps the buffer.
  void clear();

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.view() == b.view(); }

 private:
  void reserve(std::size_t capacity);
  void wipe();

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace backup::prompt
