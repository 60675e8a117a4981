#include "brindlet/deflate/deflate_token.h"

#include <fmt/format.h>

namespace brindlet {

namespace {

struct CodeTables {
  std::array<std::uint8_t, 256> length{};  // by length - 3
  std::array<std::uint8_t, 512> dist{};    // by dist - 1 below 256, then 256 + ((dist - 1) >> 7)
  CodeTables() {
    for (std::uint32_t c = 0; c < 28; ++c) {
      for (std::uint32_t l = kLengthBase[c]; l < kLengthBase[c] + (1u << kLengthExtra[c]) && l < 258; ++l)
        length[l - 3] = static_cast<std::uint8_t>(c);
    }
    length[255] = 28;
    for (std::uint32_t c = 0; c < 30; ++c) {
      for (std::uint32_t d = kDistBase[c]; d < kDistBase[c] + (1u << kDistExtra[c]); ++d) {
        if (d <= 256) dist[d - 1] = static_cast<std::uint8_t>(c);
        else dist[256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(c);
      }
    }
  }
};

const CodeTables& tables() {
  static const CodeTables t;
  return t;
}

}  // namespace

std::string DeflateTokenReference::debug() const {
  return fmt::format("DeflateTokenReference {{ len: {}, dist: {} }}", len(), dist);
}

std::uint32_t length_code(std::uint32_t len) { return tables().length[(len - 3) & 255]; }

std::uint32_t distance_code(std::uint32_t dist) {
  const std::uint32_t d = dist - 1;
  return d < 256 ? tables().dist[d] : tables().dist[256 + ((d >> 7) & 255)];
}

void HuffmanOriginalEncoding::get_literal_distance_lengths(zub::Bytes& literal_lengths,
                                                           zub::Bytes& distance_lengths) const {
  zub::Bytes all;
  all.reserve(num_literals + num_dist);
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
  const std::size_t split = std::min<std::size_t>(num_literals, all.size());
  literal_lengths.assign(all.begin(), all.begin() + split);
  distance_lengths.assign(all.begin() + split, all.end());
}

void HuffmanOriginalEncoding::get_fixed_distance_lengths(zub::Bytes& literal_lengths, zub::Bytes& distance_lengths) {
  literal_lengths.assign(288, 8);
  for (int i = 144; i < 256; ++i) literal_lengths[i] = 9;
  for (int i = 256; i < 280; ++i) literal_lengths[i] = 7;
  distance_lengths.assign(32, 5);
}

}  // namespace brindlet
