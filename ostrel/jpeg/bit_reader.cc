/*
 * Loads scan bytes into the low end of bit_buffer and consumes codes from the top of the unread
 * bits. fill_register_slow strips stuffed 00 bytes and makes up zero bytes past the end. give_back
 * reverses the loading of whole unread bytes, so read_and_verify_fill_bits and verify_reset_code
 * call it first and then see the cursor at the first byte that still holds unread bits.
 */
#include "ostrel/jpeg/bit_reader.h"

#include <fmt/format.h>

namespace ostrel {

Result<void> BitReader::fill_register_slow(std::uint32_t n) {
  // Fast refill: 8 bytes without an FF among them cannot hold a marker.
  const zub::ByteView data = cursor_.data;
  // The FF check covers every byte the loop below can load: it stops once more than 56 bits are
  // held, so it loads at most 8 bytes.
  if (cursor_.remaining() >= 8) {
    bool has_ff = false;
    for (std::size_t i = 0; i < 8; ++i) has_ff |= data[cursor_.pos + i] == 0xFF;
    if (!has_ff) {
      while (num_bits <= 56) {
        bit_buffer = (bit_buffer << 8) | data[cursor_.pos++];
        num_bits += 8;
      }
      if (num_bits >= n) return ok();
    }
  }
  while (num_bits < n) {
    std::uint8_t byte = 0;
    if (cursor_.remaining() == 0) {
      past_end = true;
    } else {
      byte = data[cursor_.pos++];
      if (byte == 0xFF) {
        if (cursor_.remaining() == 0) {
          // A final FF with nothing after it stays a data byte; ends_with_ff tells give_back to
          // step back one cursor byte for it, not two.
          ends_with_ff = true;
        } else {
          const std::uint8_t next = data[cursor_.pos++];
          if (next != 0x00) {
            return err_exit_code(ExitCode::InvalidResetCode,
                                 fmt::format("invalid reset {:x} {:x} code found in stream", 0xFF, next));
          }
        }
      }
    }
    bit_buffer = (bit_buffer << 8) | byte;
    num_bits += 8;
  }
  return ok();
}

Result<std::uint8_t> BitReader::decode_symbol(const HuffTree& tree) {
  for (;;) {
    // Peeks 8 bits without consuming them. With fewer bits held, the missing low bits read as
    // zeros, so an entry counts only if its length fits the bits actually held. kLongCode never
    // fits, and once 8 or more bits are held it sends decoding to the tree walk.
    const std::uint32_t next8 = num_bits >= 8 ? static_cast<std::uint32_t>(bit_buffer >> (num_bits - 8)) & 0xFF
                                              : static_cast<std::uint32_t>(bit_buffer << (8 - num_bits)) & 0xFF;
    const HuffTree::Peek entry = tree.peek[next8];
    if (entry.length <= num_bits) {
      num_bits -= entry.length;
      return entry.symbol;
    }
    if (num_bits >= 8) break;
    OSTREL_TRY(fill_register_slow(8));
  }
  std::uint32_t node = 0;
  for (;;) {
    if (num_bits == 0) OSTREL_TRY(fill_register_slow(1));
    --num_bits;
    const std::uint32_t bit = static_cast<std::uint32_t>(bit_buffer >> num_bits) & 1;
    const std::uint32_t child = tree.nodes[node][bit];
    if (child == HuffTree::kNoCode) {
      return err_exit_code(ExitCode::UnsupportedJpeg, "illegal Huffman code detected");
    }
    if (child >= 256) return static_cast<std::uint8_t>(child - 256);
    node = child;
  }
}

void BitReader::give_back() {
  if (past_end) return;
  while (num_bits >= 8) {
    const std::uint8_t byte = static_cast<std::uint8_t>(bit_buffer);
    // A loaded FF came with a stuffed 00, so two cursor bytes go back, except for the lone FF at
    // the very end of the data.
    const bool lone_ff = byte == 0xFF && ends_with_ff && cursor_.pos == cursor_.data.size();
    cursor_.pos -= (byte == 0xFF && !lone_ff) ? 2 : 1;
    if (lone_ff) ends_with_ff = false;
    bit_buffer >>= 8;
    num_bits -= 8;
  }
}

Result<void> BitReader::read_and_verify_fill_bits(std::optional<std::uint8_t>& pad) {
  give_back();
  // When no fill bits remain, or zeros were made up past the end, nothing is checked and pad stays
  // as it was.
  if (num_bits == 0 || past_end) return ok();
  const std::uint32_t count = num_bits;
  const std::uint32_t pattern = static_cast<std::uint32_t>(bit_buffer) & ((1u << count) - 1);
  num_bits = 0;
  bit_buffer = 0;
  const std::uint32_t ones = (1u << count) - 1;
  if (!pad.has_value()) {
    if (pattern != 0 && pattern != ones) {
      return err_exit_code(ExitCode::InvalidPadding,
                           fmt::format("inconsistent pad bits num_bits={} pattern={:b}", count, pattern));
    }
    pad = pattern == 0 ? 0x00 : 0xFF;
    return ok();
  }
  const std::uint32_t expected = *pad & ones;
  if (expected != pattern) {
    return err_exit_code(ExitCode::InvalidPadding,
                         fmt::format("padding of {} bits should be set to 1 actual={:b} expected={:b}", count,
                                     pattern, expected));
  }
  return ok();
}

Result<void> BitReader::verify_reset_code() {
  give_back();
  const zub::ByteView marker = OSTREL_TRY(cursor_.read_exact(2));
  // With restart_count 9 the due marker is FF D1.
  if (marker[0] != 0xFF || marker[1] != 0xD0 + (restart_count & 7)) {
    return err_exit_code(ExitCode::InvalidResetCode,
                         fmt::format("invalid reset code {:x} {:x} found in stream", marker[0], marker[1]));
  }
  bit_buffer = 0;
  num_bits = 0;
  ++restart_count;
  return ok();
}

}  // namespace ostrel
