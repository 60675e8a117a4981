// The bounds-checked little-endian cursor with which every index record (and the
// backup repository's own binary records) is read.
//
// A Reader views bytes it does not own; they must outlive it. Every read checks,
// before moving, that the bytes it needs lie wholly inside the view; if not it
// fails with "archive metadata is truncated" and the position stays where it was
// (a string whose bytes fall short has already consumed its length field).
// Abandon a reader after any error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace format {

class Reader {
 public:
  explicit Reader(zub::ByteView data, std::size_t position = 0) : data_(data), pos_(position) {}

  zub::Result<std::uint8_t> u8();
  zub::Result<std::uint32_t> u32();
  zub::Result<std::int64_t> i64();
  // The unsigned 64-bit fields: the same rule and error as i64.
  zub::Result<std::uint64_t> u64();
  // The next n bytes as a view into the data (no copy).
  zub::Result<zub::ByteView> take(std::uint64_t n);
  // A u32 length, then that many bytes of UTF-8 ("file name is not UTF-8").
  zub::Result<std::string> str();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  // Whether n more bytes are there.
  bool has(std::uint64_t n) const { return pos_ <= data_.size() && n <= data_.size() - pos_; }

  zub::ByteView data_;
  std::size_t pos_;
};

// The truncation error every short read gives.
zub::Error truncated();

}  // namespace format
