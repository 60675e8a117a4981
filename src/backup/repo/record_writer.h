// W: the append-only little-endian writer of repository records.
#pragma once

#include <cstdint>
#include <utility>

#include "backup/repo/id.h"
#include "util/bytes.h"

namespace backup::repo {

class W {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u32(std::uint32_t v) { zub::put_le(buf_, v); }
  void u64(std::uint64_t v) { zub::put_le(buf_, v); }
  // One 32-byte id.
  void bytes(const Id& id) { buf_.insert(buf_.end(), id.begin(), id.end()); }
  // A u32 byte length, then the bytes (the records' "str").
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
  }
  void raw(zub::ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void reserve(std::size_t n) { buf_.reserve(n); }

  // Hands the bytes over; the writer is empty afterwards.
  zub::Bytes finish() { return std::exchange(buf_, {}); }

 private:
  zub::Bytes buf_;
};

}  // namespace backup::repo
