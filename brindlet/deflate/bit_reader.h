// LSB-first bit reading over a byte slice whose position the caller owns.
//
// The buffer may hold bytes loaded ahead of the position (`read_ahead`); at every
// block boundary give_back() returns whole unread bytes so that the position
// counts exactly the bytes from which at least one bit was consumed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brindlet/brindlet_error.h"
#include "util/bytes.h"

namespace brindlet {

// Input bytes and the position of the first byte not yet counted as consumed.
struct InputCursor {
  zub::ByteView data;
  std::size_t pos = 0;
};

class BitReader {
 public:
  std::uint64_t buffer() const { return buf_; }
  std::uint32_t bits() const { return bits_; }
  std::uint32_t read_ahead() const { return read_ahead_; }

  // Commits the read-ahead, loads bytes one at a time until n (1..32) bits are
  // held and takes them. Only called with fewer than n bits held, which keeps the
  // position exact. ShortRead "failed to fill whole buffer" at end of input.
  Result<std::uint32_t> get_fill_register(InputCursor& in, std::uint32_t n);

  // n bits (0..32), from the buffer when it holds them.
  Result<std::uint32_t> read_bits(InputCursor& in, std::uint32_t n) {
    if (bits_ >= n) return take(n);
    return get_fill_register(in, n);
  }
  Result<std::uint32_t> read_bit(InputCursor& in) { return read_bits(in, 1); }

  // Loads up to 8 bytes ahead of the position when fewer than 57 bits are held.
  void bulk_refill(const InputCursor& in) {
    if (bits_ >= 57) return;
    const std::size_t at = in.pos + read_ahead_;
    if (in.data.size() < at || in.data.size() - at < 9) return;
    const std::uint32_t k = (64 - bits_) / 8;
    std::uint64_t v = zub::load_le<std::uint64_t>(in.data.data() + at);
    if (k < 8) v &= (std::uint64_t{1} << (8 * k)) - 1;
    buf_ |= v << bits_;
    bits_ += 8 * k;
    read_ahead_ += k;
  }

  // Returns whole unread bytes to the input and counts the rest of the read-ahead.
  void give_back(InputCursor& in) {
    while (read_ahead_ > 0 && bits_ >= 8) {
      bits_ -= 8;
      --read_ahead_;
    }
    buf_ = bits_ == 0 ? 0 : buf_ & ((std::uint64_t{1} << bits_) - 1);
    in.pos += read_ahead_;
    read_ahead_ = 0;
  }

  std::uint32_t take(std::uint32_t n) {
    const std::uint32_t v = n == 0 ? 0 : static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
    buf_ = n >= 64 ? 0 : buf_ >> n;
    bits_ -= n;
    return v;
  }
  std::uint32_t peek8() const { return static_cast<std::uint32_t>(buf_ & 0xff); }

  // Restores a state recorded at a block boundary.
  void restore(std::uint64_t buffer, std::uint32_t bits) {
    buf_ = buffer;
    bits_ = bits;
    read_ahead_ = 0;
  }

 private:
  std::uint64_t buf_ = 0;
  std::uint32_t bits_ = 0;
  std::uint32_t read_ahead_ = 0;
};

}  // namespace brindlet
