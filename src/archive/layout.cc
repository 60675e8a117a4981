/*
 * Encodes and decodes the 8-byte archive header and the 44-byte footer, builds a footer's check
 * from the first 16 bytes of the BLAKE3 hash of a stored segment, and decides which index version
 * a footer tag gives under a header's version.
 */
#include "archive/layout.h"

#include <algorithm>

#include "util/blake3.h"

namespace pack {

zub::Bytes encode_header(std::uint16_t version) {
  zub::Bytes out = {'Z', 'U', 'B', '2'};
  zub::put_le<std::uint16_t>(out, version);
  zub::put_le<std::uint16_t>(out, 0);
  return out;
}

std::optional<Header> decode_header(zub::ByteView b) {
  // Only the first four bytes are compared, so the literal's closing zero plays no part; the
  // reserved bytes are not read.
  if (b.size() < kHeaderSize || !std::equal(b.begin(), b.begin() + 4, "ZUB2")) return std::nullopt;
  return Header{zub::load_le<std::uint16_t>(b.data() + 4)};
}

zub::Bytes encode_footer(const Footer& f) {
  zub::Bytes out;
  out.reserve(kFooterSize);
  zub::put_le<std::uint64_t>(out, f.index_offset);
  zub::put_le<std::uint64_t>(out, f.stored_length);
  zub::put_le<std::uint64_t>(out, f.raw_length);
  out.insert(out.end(), f.check.begin(), f.check.end());
  out.insert(out.end(), f.tag.begin(), f.tag.end());
  return out;
}

// The caller must pass at least 44 bytes; no length is checked here.
Footer decode_footer(zub::ByteView b) {
  Footer f;
  f.index_offset = zub::load_le<std::uint64_t>(b.data());
  f.stored_length = zub::load_le<std::uint64_t>(b.data() + 8);
  f.raw_length = zub::load_le<std::uint64_t>(b.data() + 16);
  std::copy(b.begin() + 24, b.begin() + 40, f.check.begin());
  std::copy(b.begin() + 40, b.begin() + 44, f.tag.begin());
  return f;
}

Footer make_footer(std::uint64_t index_offset, zub::ByteView stored, std::uint64_t raw_length) {
  Footer f;
  f.index_offset = index_offset;
  f.stored_length = stored.size();
  f.raw_length = raw_length;
  const auto digest = zub::blake3::hash(stored);
  std::copy(digest.begin(), digest.begin() + 16, f.check.begin());
  return f;
}

bool is_footer_tag(const std::uint8_t* p) {
  return p[0] == 'Z' && p[1] == 'U' && p[2] == 'B' && p[3] >= '2' && p[3] <= '7';
}

std::optional<std::uint16_t> index_version_for(std::uint16_t header_version, const Tag& tag) {
  if (!is_footer_tag(tag.data())) return std::nullopt;
  const std::uint16_t t = tag[3] - '0';
  switch (header_version) {
    // From version 3 on, tag and header must agree: header 5 with "ZUB4" is rejected.
    case 3: case 4: case 5: case 6: case 7:
      if (t == header_version) return t;
      return std::nullopt;
    case 1: case 2:
      // Header 1 with tag "ZUB2" gives index version 1 and header 2 gives 2; tag "ZUB3" gives 3
      // under either.
      if (t == 3) return 3;
      if (t == 2) return header_version;  // "ZUB2" of version 1 is index version 1
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace pack
