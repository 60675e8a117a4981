#include "transform/bcj_x86.h"

namespace transform {
namespace {

// Which states of the recent-opcode mask still allow a conversion, and which
// operand byte to test again after a conversion; both from the xz x86 filter.
constexpr bool kAllowed[8] = {true, true, true, false, true, false, false, false};
constexpr unsigned kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};

// A possible most significant byte of a near operand.
constexpr bool is_candidate(std::uint8_t b) { return b == 0x00 || b == 0xFF; }

}  // namespace

std::size_t bcj_x86(std::span<std::uint8_t> buffer, bool encode) {
  const std::size_t n = buffer.size();
  if (n < 5) return 0;
  std::uint8_t* const buf = buffer.data();
  const std::size_t limit = n - 5;
  std::size_t pos = 0;
  std::uint32_t prev_pos = 0;
  std::uint32_t mask = 0;
  std::size_t count = 0;

  while (pos <= limit) {
    if ((buf[pos] & 0xFE) != 0xE8) {
      ++pos;
      continue;
    }
    // positions wrap modulo 2^32 like the filter's own arithmetic
    const std::uint32_t pos32 = static_cast<std::uint32_t>(pos);
    const std::uint32_t offset = pos32 - prev_pos;
    if (offset > 5) {
      mask = 0;
    } else {
      for (std::uint32_t i = 0; i < offset; ++i) mask = (mask << 1) & 0xEE;
    }

    const std::uint8_t b = buf[pos + 4];
    if (is_candidate(b) && kAllowed[(mask >> 1) & 7] && mask < 0x20) {
      std::uint32_t src = static_cast<std::uint32_t>(b) << 24 |
                          static_cast<std::uint32_t>(buf[pos + 3]) << 16 |
                          static_cast<std::uint32_t>(buf[pos + 2]) << 8 | buf[pos + 1];
      const std::uint32_t delta = encode ? pos32 + 5 : 0u - (pos32 + 5);
      std::uint32_t dest = src + delta;
      if (mask != 0) {
        const unsigned i = kBitNumber[(mask >> 1) & 7];  // mask is 2 to 14 here
        const unsigned shift = 24 - 8 * i;
        while (is_candidate(static_cast<std::uint8_t>(dest >> shift))) {
          // i is at least 1 here (mask >> 1 is 1 to 15), so the shift stays below 32
          src = dest ^ ((std::uint32_t{1} << (32 - 8 * i)) - 1);
          dest = src + delta;
        }
      }
      buf[pos + 1] = static_cast<std::uint8_t>(dest);
      buf[pos + 2] = static_cast<std::uint8_t>(dest >> 8);
      buf[pos + 3] = static_cast<std::uint8_t>(dest >> 16);
      buf[pos + 4] = (dest >> 24) & 1 ? 0xFF : 0x00;
      ++count;
      prev_pos = pos32;
      pos += 5;
      mask = 0;
    } else {
      prev_pos = pos32;
      ++pos;
      mask |= 1;
      if (is_candidate(b)) mask |= 0x10;
    }
  }
  return count;
}

std::optional<zub::Bytes> encode_bcj_x86(zub::ByteView data) {
  zub::Bytes out(data.begin(), data.end());
  if (bcj_x86(out, true) == 0) return std::nullopt;
  return out;
}

zub::Result<zub::Bytes> decode_bcj_x86(zub::ByteView stored, std::uint64_t /*original_length*/) {
  zub::Bytes out(stored.begin(), stored.end());
  bcj_x86(out, false);
  return out;
}

}  // namespace transform
