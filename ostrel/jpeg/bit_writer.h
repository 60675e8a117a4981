// Writes JPEG entropy-coded bits: most significant bit first, every FF byte of the
// output followed by a stuffed 00 (T.81 B.1.1.5). Codes go into a 64-bit register
// filled from the top; whole words go out at once unless they hold an FF byte.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace ostrel {

class BitWriter {
 public:
  explicit BitWriter(std::size_t capacity) { output_bytes.reserve(capacity); }
  // A sequential partition that starts inside a byte: its first `overhang_bits`
  // bits are the top bits of `overhang_byte`.
  BitWriter(std::size_t capacity, std::uint8_t overhang_byte, std::uint8_t overhang_bits) : BitWriter(capacity) {
    bit_register = static_cast<std::uint64_t>(overhang_byte) << 56;
    current_bit = 64 - overhang_bits;
  }

  // Appends the low `count` (0..32) bits of `bits`; no other bits may be set.
  void write(std::uint64_t bits, std::uint32_t count) { append(bit_register, current_bit, bits, count); }

  // write() on a register and free-bit count held elsewhere (a hot loop's locals,
  // stored back with `bit_register` and `current_bit` afterwards).
  void append(std::uint64_t& reg, std::uint32_t& free, std::uint64_t bits, std::uint32_t count) {
    if (count == 0) return;
    if (free >= count) {
      free -= count;
      reg |= bits << free;
      return;
    }
    const std::uint32_t extra = count - free;
    write_word(reg | (bits >> extra));
    reg = (bits & ((std::uint64_t{1} << extra) - 1)) << (64 - extra);
    free = 64 - extra;
  }

  // Completes the partial byte with pad bits (bit i of `pad_byte` for the i-th pad
  // bit) and writes out every whole byte; the register is empty afterwards.
  void pad(std::uint8_t pad_byte);
  // Writes out every whole byte of the register; the bits of a partial byte stay.
  void flush_whole_bytes();
  // A marker byte, unstuffed; only when the register is empty.
  void write_marker_byte(std::uint8_t byte) { output_bytes.push_back(byte); }

  zub::Bytes output_bytes;
  std::uint64_t bit_register = 0;
  std::uint32_t current_bit = 64;  // free bit positions; 64 = empty

 private:
  void write_word(std::uint64_t word);
};

// The 8 bytes of `word`, most significant first, each FF followed by 00.
void write_ff_encoded(BitWriter& writer, std::uint64_t word);

}  // namespace ostrel
