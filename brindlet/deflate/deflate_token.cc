/*
 * Turns a dynamic block's run-length coded header into plain per-symbol code lengths, split into
 * literal/length and distance parts, and supplies the fixed code's lengths; the writer builds its
 * codes from either result.
 */
#include "brindlet/deflate/deflate_token.h"

#include <fmt/format.h>

namespace brindlet {

std::string DeflateTokenReference::debug() const {
  return fmt::format("DeflateTokenReference {{ len: {}, dist: {} }}", len(), dist);
}


void HuffmanOriginalEncoding::get_literal_distance_lengths(zub::Bytes& literal_lengths,
                                                           zub::Bytes& distance_lengths) const {
  zub::Bytes all;
  all.reserve(num_literals + num_dist);
  // The value a Repeat copies: the last Code length, reset to 0 by a zero run, so Code 3,
  // ZeroShort 3, Repeat 3 expands to a 3 and six zeros.
  std::uint8_t last = 0;
  for (const auto& [type, value] : lengths) {
    switch (type) {
      case TreeCodeType::Code:
        all.push_back(value);
        last = value;
        break;
      case TreeCodeType::Repeat:
        all.insert(all.end(), value, last);
        break;
      case TreeCodeType::ZeroShort:
      case TreeCodeType::ZeroLong:
        all.insert(all.end(), value, 0);
        last = 0;
        break;
    }
  }
  // A short expansion goes wholly to the literal part and leaves the distance part empty.
  const std::size_t split = std::min<std::size_t>(num_literals, all.size());
  literal_lengths.assign(all.begin(), all.begin() + split);
  distance_lengths.assign(all.begin() + split, all.end());
}

void HuffmanOriginalEncoding::get_fixed_distance_lengths(zub::Bytes& literal_lengths, zub::Bytes& distance_lengths) {
  // Symbols 0..143 and 280..287 keep length 8; the loops set 144..255 to 9 and 256..279 to 7.
  literal_lengths.assign(288, 8);
  for (int i = 144; i < 256; ++i) literal_lengths[i] = 9;
  for (int i = 256; i < 280; ++i) literal_lengths[i] = 7;
  distance_lengths.assign(32, 5);
}

}  // namespace brindlet
