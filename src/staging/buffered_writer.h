// A buffered writer over an owned file: appends go through a buffer that is
// written out when full, on flush(), and never silently on destruction (an
// unflushed buffer is dropped; callers flush and check the result).
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"
#include "util/platform.h"

namespace pack {

class BufferedWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8 * 1024;

  BufferedWriter() = default;
  explicit BufferedWriter(zub::platform::File file, std::size_t capacity = kDefaultCapacity)
      : file_(std::move(file)), capacity_(capacity) {
    buffer_.reserve(capacity_);
  }
  BufferedWriter(BufferedWriter&&) = default;
  BufferedWriter& operator=(BufferedWriter&&) = default;

  // Appends all of data; large writes bypass the buffer.
  zub::Result<void> write(zub::ByteView data) {
    if (buffer_.size() + data.size() > capacity_) {
      ZUB_TRY(flush());
      if (data.size() >= capacity_) return file_.write_all(data);
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return zub::ok();
  }

  // Writes out the buffer.
  zub::Result<void> flush() {
    if (buffer_.empty()) return zub::ok();
    auto r = file_.write_all(buffer_);
    buffer_.clear();
    return r;
  }

  zub::platform::File& file() { return file_; }

  // Flushes, releases the buffer and hands back the file.
  zub::Result<zub::platform::File> into_file() {
    ZUB_TRY(flush());
    zub::Bytes().swap(buffer_);
    return std::move(file_);
  }

 private:
  zub::platform::File file_;
  std::size_t capacity_ = kDefaultCapacity;
  zub::Bytes buffer_;
};

}  // namespace pack
