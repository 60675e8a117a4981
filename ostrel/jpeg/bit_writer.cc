/*
 * Emits the register's bytes with FF 00 stuffing. write_word sends a full 64-bit register either
 * as one big-endian store or, when any byte is FF, byte by byte through write_ff_encoded.
 * flush_whole_bytes and pad drain the register from the top.
 */
#include "ostrel/jpeg/bit_writer.h"

#include <bit>
#include <cstring>

namespace ostrel {

namespace {
bool has_ff_byte(std::uint64_t w) {
  // a byte is FF exactly when its inverse is zero
  const std::uint64_t inv = ~w;
  // This is a zero-byte test on the inverse: subtracting 1 from each byte sets that byte's top
  // bit, with ~inv still set there, only where the subtraction borrows through a zero byte.
  return ((inv - 0x0101010101010101ULL) & ~inv & 0x8080808080808080ULL) != 0;
}
}  // namespace

void write_ff_encoded(BitWriter& writer, std::uint64_t word) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(word >> shift);
    writer.output_bytes.push_back(byte);
    if (byte == 0xFF) writer.output_bytes.push_back(0x00);
  }
}

void BitWriter::write_word(std::uint64_t word) {
  if (has_ff_byte(word)) {
    write_ff_encoded(*this, word);
    return;
  }
  // no stuffing: the 8 bytes go out as one big-endian store
  const std::uint64_t big = std::endian::native == std::endian::big ? word : __builtin_bswap64(word);
  const std::size_t at = output_bytes.size();
  output_bytes.resize(at + 8);
  std::memcpy(output_bytes.data() + at, &big, 8);
}

void BitWriter::flush_whole_bytes() {
  while (current_bit <= 56) {
    const auto byte = static_cast<std::uint8_t>(bit_register >> 56);
    output_bytes.push_back(byte);
    if (byte == 0xFF) output_bytes.push_back(0x00);
    bit_register <<= 8;
    current_bit += 8;
  }
}

void BitWriter::pad(std::uint8_t pad_byte) {
  // Each pad bit fills the highest free bit, taking bit i of the pad byte in turn: 101 pending
  // with pad 0x01 gives 1011 0000.
  for (unsigned i = 0; current_bit % 8 != 0; ++i) {
    --current_bit;
    if ((pad_byte >> i) & 1) bit_register |= std::uint64_t{1} << current_bit;
  }
  flush_whole_bytes();
}

}  // namespace ostrel
