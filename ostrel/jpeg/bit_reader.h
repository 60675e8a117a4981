// Reads the entropy-coded bits of a JPEG scan (T.81): most significant bit first,
// a stuffed FF 00 read as one FF, and zero bits past the end of the data (with
// `past_end` set). It shares the caller's cursor; whenever the position is looked
// at (restart records, fill bits, markers) the unread whole bytes are given back
// first, so the cursor names the first byte that still holds unread bits.
#pragma once

#include <cstdint>
#include <optional>

#include "ostrel/jpeg/cursor.h"
#include "ostrel/jpeg/huffman.h"
#include "ostrel/ostrel_error.h"

namespace ostrel {

class BitReader {
 public:
  explicit BitReader(Cursor& cursor) : cursor_(cursor) {}

  // Makes at least n (1..32) bits available, loading bytes (zeros past the end).
  Result<void> fill_register(std::uint32_t n) {
    if (num_bits >= n) return ok();
    return fill_register_slow(n);
  }
  Result<void> fill_register_slow(std::uint32_t n);

  // The next n (0..16) bits as a number.
  Result<std::uint32_t> read(std::uint32_t n) {
    if (n == 0) return 0u;
    if (num_bits < n) OSTREL_TRY(fill_register_slow(n));
    num_bits -= n;
    return static_cast<std::uint32_t>((bit_buffer >> num_bits) & ((1u << n) - 1));
  }

  // One Huffman symbol of `tree`.
  Result<std::uint8_t> decode_symbol(const HuffTree& tree);

  // Returns unread whole bytes to the cursor.
  void give_back();

  // The fill bits before a marker: all zeros or all ones the first time (which
  // sets `pad`), the same value afterwards; InvalidPadding otherwise.
  Result<void> read_and_verify_fill_bits(std::optional<std::uint8_t>& pad);
  // Consumes the restart marker that is due (FF D0 + count mod 8).
  Result<void> verify_reset_code();

  std::uint64_t bit_buffer = 0;  // the unread bits are the lowest num_bits
  std::uint32_t num_bits = 0;
  std::uint32_t restart_count = 0;
  bool past_end = false;
  bool ends_with_ff = false;

  Cursor& cursor() { return cursor_; }

 private:
  Cursor& cursor_;
};

}  // namespace ostrel
