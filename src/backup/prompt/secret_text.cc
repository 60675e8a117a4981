/*
 * Keeps secret bytes in a heap buffer it manages by hand, so each growth, clear and destruction
 * zeroes the old bytes with sodium_memzero before release. Copies go through the string_view
 * constructor into a fresh buffer. Moves transfer the buffer and leave the source empty with no
 * buffer.
 */
#include "backup/prompt/secret_text.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace backup::prompt {

SecretText::SecretText(std::string_view text) {
  reserve(text.size());
  std::memcpy(data_.get(), text.data(), text.size());
  size_ = text.size();
}

SecretText::SecretText(const SecretText& other) : SecretText(other.view()) {}

SecretText& SecretText::operator=(const SecretText& other) {
  // Builds a deep copy and move-assigns it, so the old buffer is zeroed by the move assignment.
  if (this != &other) *this = SecretText(other);
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The buffer being replaced is zeroed before it is dropped.
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() {
  // Zeroes the whole capacity, not only the first size_ bytes, so earlier, longer contents are
  // covered too.
  if (data_) sodium_memzero(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

void SecretText::clear() {
  if (data_) sodium_memzero(data_.get(), capacity_);
  size_ = 0;
}

void SecretText::reserve(std::size_t capacity) {
  if (capacity <= capacity_ && data_) return;
  // At least double the old capacity and at least 32 bytes: pushing a 33rd byte into a 32-byte
  // buffer asks for 33 and gets 64.
  const std::size_t grown = std::max<std::size_t>({capacity, capacity_ * 2, 32});
  auto fresh = std::make_unique<char[]>(grown);
  if (data_) {
    std::memcpy(fresh.get(), data_.get(), size_);
    sodium_memzero(data_.get(), capacity_);
  }
  data_ = std::move(fresh);
  capacity_ = grown;
}

void SecretText::push_back(char c) {
  // A default or moved-from text has no buffer, so the first push allocates even though size and
  // capacity are both zero.
  if (size_ == capacity_ || !data_) reserve(size_ + 1);
  data_[size_++] = c;
}

}  // namespace backup::prompt
