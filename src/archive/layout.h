// The frame of an archive file: its header and the footer of every state.
//
// File layout (little-endian):
//   header  8 bytes   magic "ZUB2" (whatever the version), format version u16,
//                     reserved u16 (written 0, never read)
//   state   ...       stored blocks from position 8 (or from the previous
//                     state's end), one stored index segment (a zstd frame of
//                     the segment bytes), then a footer
//   footer  44 bytes  index offset u64, stored length u64, raw length u64,
//                     check (the first 16 bytes of the BLAKE3 of the stored
//                     segment), tag "ZUB2".."ZUB7" (fixes the index version)
// The smallest archive is a header and one footer: 52 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "util/bytes.h"

namespace pack {

inline constexpr std::uint16_t kFormatVersion = 7;  // the version this writer writes
inline constexpr std::uint16_t kOldestFormatVersion = 1;
inline constexpr std::uint64_t kHeaderSize = 8;
inline constexpr std::uint64_t kFooterSize = 44;
inline constexpr std::uint64_t kMinArchiveSize = kHeaderSize + kFooterSize;

using Tag = std::array<std::uint8_t, 4>;

struct Header {
  std::uint16_t version = kFormatVersion;
};

struct Footer {
  std::uint64_t index_offset = 0;
  std::uint64_t stored_length = 0;
  std::uint64_t raw_length = 0;
  std::array<std::uint8_t, 16> check{};
  Tag tag{'Z', 'U', 'B', '7'};
};

// The 8 header bytes of a new archive.
zub::Bytes encode_header(std::uint16_t version = kFormatVersion);
// The header of an archive's first 8 bytes, none when the magic is wrong.
std::optional<Header> decode_header(zub::ByteView first8);

// The 44 footer bytes.
zub::Bytes encode_footer(const Footer& footer);
// The footer in the last 44 bytes given (exactly 44).
Footer decode_footer(zub::ByteView bytes44);
// The "ZUB7" footer of a stored segment written at index_offset.
Footer make_footer(std::uint64_t index_offset, zub::ByteView stored_segment, std::uint64_t raw_length);

// The index version a footer tag gives under a header version, none when the
// pair does not fit (a damaged footer).
std::optional<std::uint16_t> index_version_for(std::uint16_t header_version, const Tag& tag);

// Whether four bytes are one of the six footer tags.
bool is_footer_tag(const std::uint8_t* p);

}  // namespace pack
