#include "ostrel/structs/vpx_bool_writer.h"

#include <stdexcept>

namespace ostrel {

void carry(zub::Bytes& coded) {
  for (std::size_t i = coded.size(); i-- > 0;) {
    if (coded[i] != 0xFF) {
      ++coded[i];
      return;
    }
    coded[i] = 0x00;
  }
  // the first byte of a partition is below 0x80, so a carry always stops
  throw std::logic_error("carry past the first coded byte");
}

void put_6bytes(zub::Bytes& coded, std::uint64_t word) {
  for (int shift = 56; shift >= 16; shift -= 8) coded.push_back(static_cast<std::uint8_t>(word >> shift));
}

std::uint64_t VPXBoolWriter::emit_six_bytes(std::uint64_t low) {
  const int k = std::countl_zero(low) + 2;
  const std::uint64_t w = std::rotl(low, k);
  if (w & 1) carry(buffer_);
  put_6bytes(buffer_, w);
  return (0x20000 | (w & 0xFFFF)) >> k;
}

Result<void> VPXBoolWriter::flush_row() {
  if (buffer_.size() < 2) return ok();
  std::size_t keep = buffer_.size();
  while (keep > 0 && buffer_[keep - 1] == 0xFF) --keep;
  if (keep == 0) return ok();
  // keep the last byte below FF and the FF bytes after it
  const std::size_t hand_over = keep - 1;
  if (hand_over == 0) return ok();
  OSTREL_TRY(sink_.write_all(zub::ByteView(buffer_.data(), hand_over)));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(hand_over));
  return ok();
}

Result<void> VPXBoolWriter::finish() {
  const int k = std::countl_zero(low_);
  const std::uint64_t w = low_ << (k + 1);
  if (w >> 63) carry(buffer_);
  const int bytes = (69 - k) >> 3;
  for (int j = 1; j <= bytes; ++j) {
    const int top = 70 - 8 * j;  // bits top .. top - 7 of w
    buffer_.push_back(static_cast<std::uint8_t>(w >> (top - 7)));
  }
  OSTREL_TRY(sink_.write_all(buffer_));
  buffer_.clear();
  return ok();
}

}  // namespace ostrel
