// The boolean arithmetic decoder of the coefficient model (RFC 6386 section 7):
// the mirror of VPXBoolWriter. Past the end of the partition's bytes it reads zero
// bytes, which is not an error. The top byte of `value_` is the RFC coder's
// 8-bit window; the bits below it are read ahead.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "ostrel/ostrel_error.h"
#include "ostrel/structs/adaptive_bit.h"
#include "ostrel/structs/byte_io.h"

namespace ostrel {

class VPXBoolReader {
 public:
  // Loads the first bytes and decodes the leading bit, which must be 0
  // (StreamInconsistent "StreamInconsistent" otherwise).
  static Result<VPXBoolReader> create(ByteSource& source);

  // Decodes one decision under `context` and updates the context.
  Result<bool> get(AdaptiveBit& context) {
    const bool bit = get_with_probability(PROB_LOOKUP[context]);
    update_adaptive_bit(context, bit);
    if (count_ < 16) OSTREL_TRY(fill());
    return bit;
  }

 private:
  explicit VPXBoolReader(ByteSource& source) : source_(&source) {}

  bool get_with_probability(std::uint32_t prob) {
    const std::uint32_t split = 1 + (((range_ - 1) * prob) >> 8);
    const std::uint64_t big_split = static_cast<std::uint64_t>(split) << 56;
    bool bit = false;
    if (value_ >= big_split) {
      bit = true;
      range_ -= split;
      value_ -= big_split;
    } else {
      range_ = split;
    }
    const int shift = std::countl_zero(static_cast<std::uint8_t>(range_));
    range_ <<= shift;
    value_ <<= shift;
    count_ -= shift;
    return bit;
  }

  Result<void> fill();

  ByteSource* source_;
  std::uint64_t value_ = 0;
  int count_ = 0;  // valid bits of value_, from the top
  std::uint32_t range_ = 255;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  bool at_end_ = false;
};

}  // namespace ostrel
