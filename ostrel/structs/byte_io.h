// Where a partition's coded bytes go and where they come from. The partition
// multiplexer implements both; tests use the in-memory forms below.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel/ostrel_error.h"
#include "util/bytes.h"

namespace ostrel {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write_all(zub::ByteView bytes) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to dest.size() bytes; 0 only at the end of the partition's data.
  virtual Result<std::size_t> read(std::span<std::uint8_t> dest) = 0;
};

class VecSink final : public ByteSink {
 public:
  Result<void> write_all(zub::ByteView bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return ok();
  }
  zub::Bytes out;
};

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(zub::ByteView data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    const std::size_t n = std::min(dest.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dest.begin());
    pos_ += n;
    return n;
  }

 private:
  zub::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace ostrel
