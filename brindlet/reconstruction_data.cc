/*
 * Serializes ReconstructionData into the byte layout described with the type, and reads it back.
 * The writer always picks the shortest packed-integer, length and body forms for a value. The
 * Reader also accepts odd headers that add a base value first, which the writer never emits.
 * Reader keeps one position into exactly the record's bytes and checks every read against what
 * remains, so a short or damaged record ends in an InvalidCompressedWrapper error. encode and read
 * walk the fields in the same fixed order, and each tag-dependent field is written and read under
 * the same tag test.
 */
#include "brindlet/reconstruction_data.h"

#include <algorithm>

namespace brindlet {

namespace {

// Header 04 means one value byte, 02 two and 00 four; e.g. 300 becomes 02 2C 01.
void put_packed_u32(zub::Bytes& out, std::uint32_t v) {
  if (v < 256) {
    out.push_back(0x04);
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 65536) {
    out.push_back(0x02);
    zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(v));
  } else {
    out.push_back(0x00);
    zub::put_le<std::uint32_t>(out, v);
  }
}

// A value below 255 is one byte by itself; 255 and up take an FF escape and then a packed form, so
// 255 itself is FF 06 FF.
void put_length(zub::Bytes& out, std::uint64_t len) {
  if (len < 255) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  out.push_back(0xFF);
  if (len < 256) {
    out.push_back(0x06);
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 65536) {
    out.push_back(0x04);
    zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(len));
  } else if (len < (std::uint64_t{1} << 32)) {
    out.push_back(0x02);
    zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(len));
  } else {
    out.push_back(0x00);
    zub::put_le<std::uint64_t>(out, len);
  }
}

// Digits per packed byte and their base for kinds 0..5; base^per is at most 256 (6^3 = 216, 3^5 =
// 243), so a group always fits one byte.
constexpr std::uint32_t kPerByte[6] = {1, 2, 3, 4, 5, 8};
constexpr std::uint32_t kBase[6] = {256, 16, 6, 4, 3, 2};

// Returns the densest kind whose base exceeds m: 0-1 give 5, 2 gives 4, 3 gives 3, 4-5 give 2,
// 6-15 give 1 and 16-255 give 0.
int kind_of(std::uint32_t m) {
  if (m <= 1) return 5;
  if (m == 2) return 4;
  if (m == 3) return 3;
  if (m <= 5) return 2;
  if (m <= 15) return 1;
  return 0;
}

// Puts per values into one byte with the first value as the lowest digit; a short last group
// leaves its high digits zero. E.g. kind 2 packs 5, 5, 5 as 5 + 5*6 + 5*36 = 215.
void put_digits(zub::Bytes& out, const zub::Bytes& x, std::uint8_t lo, int kind) {
  const std::uint32_t per = kPerByte[kind], base = kBase[kind];
  for (std::size_t j = 0; j < x.size(); j += per) {
    std::uint32_t byte = 0, scale = 1;
    for (std::uint32_t i = 0; i < per && j + i < x.size(); ++i) {
      byte += static_cast<std::uint32_t>(static_cast<std::uint8_t>(x[j + i] - lo)) * scale;
      scale *= base;
    }
    out.push_back(static_cast<std::uint8_t>(byte));
  }
}

void put_body(zub::Bytes& out, const zub::Bytes& x) {
  if (x.size() < 3) {
    out.insert(out.end(), x.begin(), x.end());
    return;
  }
  const auto [lo_it, hi_it] = std::minmax_element(x.begin(), x.end());
  const std::uint8_t lo = *lo_it, hi = *hi_it;
  // The lo-offset form costs an extra byte, so it is chosen only from 6 values up and only when
  // subtracting lo allows a denser kind. E.g. eight values of 0x10 and 0x11 have kind 0 by hi but
  // kind 5 by hi - lo = 1.
  if (x.size() >= 6 && kind_of(hi) < kind_of(hi - lo)) {
    const int k = kind_of(hi - lo);
    // The odd header 2k - 1 marks the offset form; k is at least 1 here because it exceeds
    // kind_of(hi), which is at least 0.
    out.push_back(static_cast<std::uint8_t>(2 * k - 1));
    out.push_back(lo);
    put_digits(out, x, lo, k);
  } else {
    const int k = kind_of(hi);
    out.push_back(static_cast<std::uint8_t>(2 * k));
    put_digits(out, x, 0, k);
  }
}

// Reads from exactly the record's bytes; failures name what went wrong.
class Reader {
 public:
  explicit Reader(zub::ByteView d) : d_(d) {}

  Result<std::uint64_t> fixed(std::size_t width) {
    // pos_ never passes the end, so the subtraction cannot wrap; the bytes are assembled
    // little-endian.
    if (d_.size() - pos_ < width) return fail("reconstruction record ends early");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(d_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  Result<std::uint8_t> byte() {
    const std::uint64_t v = BRINDLET_TRY(fixed(1));
    return static_cast<std::uint8_t>(v);
  }
  Result<bool> flag() {
    const std::uint8_t b = BRINDLET_TRY(byte());
    return (b & 1) != 0;
  }
  Result<std::uint16_t> u16() {
    const std::uint64_t v = BRINDLET_TRY(fixed(2));
    return static_cast<std::uint16_t>(v);
  }
  Result<std::uint32_t> packed_u32() {
    const std::uint8_t h = BRINDLET_TRY(byte());
    // Headers run 0..4; an odd one reads a 4-byte base first. h - h/2 picks the width: 0 gives 4
    // bytes, 1-2 give 2 and 3-4 give 1. The sum is cut to 32 bits.
    if (h > 4) return fail("invalid packed integer header");
    std::uint32_t base = 0;
    if (h & 1) base = static_cast<std::uint32_t>(BRINDLET_TRY(fixed(4)));
    static constexpr std::size_t kWidth[3] = {4, 2, 1};
    const std::uint64_t v = BRINDLET_TRY(fixed(kWidth[h - h / 2]));
    return static_cast<std::uint32_t>(base + v);
  }
  Result<std::uint64_t> length() {
    const std::uint8_t first = BRINDLET_TRY(byte());
    if (first < 255) return std::uint64_t{first};
    const std::uint8_t h = BRINDLET_TRY(byte());
    // Same scheme with an 8-byte base: h - h/2 maps 0 to 8 bytes, 1-2 to 4, 3-4 to 2 and 5-6 to 1.
    if (h > 6) return fail("invalid length header");
    std::uint64_t base = 0;
    if (h & 1) base = BRINDLET_TRY(fixed(8));
    static constexpr std::size_t kWidth[4] = {8, 4, 2, 1};
    const std::uint64_t v = BRINDLET_TRY(fixed(kWidth[h - h / 2]));
    return base + v;
  }
  Result<zub::Bytes> body(std::uint64_t len) {
    // checked against what is left before anything is reserved: at most 8
    // values share a byte
    const std::size_t left = d_.size() - pos_;
    // A raw body needs len bytes. A packed body needs at least len / 8 bytes after its header, so
    // left must exceed len / 8. This also keeps len + per - 1 below from overflowing.
    if (len < 3 ? len > left : len / 8 >= left) return fail("vector length beyond the record");
    if (len < 3) {
      zub::Bytes out(d_.begin() + pos_, d_.begin() + pos_ + len);
      pos_ += len;
      return out;
    }
    const std::uint8_t h = BRINDLET_TRY(byte());
    if (h > 10) return fail("invalid packing header");
    // Undoes the writer's header: 2k and 2k - 1 both give kind k, e.g. 9 - 4 = 5 and 10 - 5 = 5.
    const int kind = h - h / 2;
    std::uint8_t lo = 0;
    if (h & 1) lo = BRINDLET_TRY(byte());
    const std::uint32_t per = kPerByte[kind], base = kBase[kind];
    const std::uint64_t packed = (len + per - 1) / per;
    // Checked after the header and lo bytes have been consumed, against what is left after them.
    if (packed > d_.size() - pos_) return fail("vector length beyond the record");
    zub::Bytes out;
    out.reserve(len);
    for (std::uint64_t j = 0; j < packed; ++j) {
      std::uint32_t b = d_[pos_ + j];
      // Digits come out lowest first, as put_digits wrote them; the size check drops the zero
      // padding of the last byte. On damaged input digit + lo wraps modulo 256.
      for (std::uint32_t i = 0; i < per && out.size() < len; ++i) {
        const std::uint32_t digit = kind == 0 ? b : b % base;
        b = kind == 0 ? 0 : b / base;
        out.push_back(static_cast<std::uint8_t>(digit + lo));
      }
    }
    pos_ += packed;
    return out;
  }
  bool at_end() const { return pos_ == d_.size(); }
  static BrindletError fail(const char* m) { return BrindletError(ExitCode::InvalidCompressedWrapper, m); }

 private:
  zub::ByteView d_;
  std::size_t pos_ = 0;
};

}  // namespace

void ReconstructionData::encode(zub::Bytes& out) const {
  const StreamParameters& p = parameters;
  // The order of fields here must match read, because no field carries its own tag or length.
  out.push_back(p.matches_to_start_detected ? 1 : 0);
  out.push_back(p.very_far_matches_detected ? 1 : 0);
  put_packed_u32(out, p.window_bits);
  out.push_back(static_cast<std::uint8_t>(p.strategy));
  put_packed_u32(out, p.nice_length);
  out.push_back(p.add_policy.tag);
  if (p.add_policy.tag == AddPolicy::AddFirst || p.add_policy.tag == AddPolicy::AddFirstAndLast) {
    zub::put_le<std::uint16_t>(out, p.add_policy.limit);
  }
  zub::put_le<std::uint16_t>(out, p.max_token_count);
  out.push_back(p.zlib_compatible ? 1 : 0);
  put_packed_u32(out, p.max_dist_3_matches);
  out.push_back(p.matching_type.tag);
  if (p.matching_type.tag == MatchingType::Lazy) {
    zub::put_le<std::uint16_t>(out, p.matching_type.good_length);
    zub::put_le<std::uint16_t>(out, p.matching_type.max_lazy);
  }
  put_packed_u32(out, p.max_chain);
  put_packed_u32(out, p.min_len);
  out.push_back(p.hash_algorithm.tag);
  if (p.hash_algorithm.tag == HashAlgorithm::Zlib) {
    zub::put_le<std::uint16_t>(out, p.hash_algorithm.hash_mask);
    put_packed_u32(out, p.hash_algorithm.hash_shift);
  }
  out.push_back(p.block_type_hint);
  // The length comes before the body, so read knows how many values to unpack.
  put_length(out, corrections.size());
  put_body(out, corrections);
}

Result<ReconstructionData> ReconstructionData::read(zub::ByteView data) {
  Reader r(data);
  ReconstructionData rd;
  StreamParameters& p = rd.parameters;
  p.matches_to_start_detected = BRINDLET_TRY(r.flag());
  p.very_far_matches_detected = BRINDLET_TRY(r.flag());
  p.window_bits = BRINDLET_TRY(r.packed_u32());
  // Masks map any byte to a tag value; only add_policy and hash_algorithm then refuse values past
  // their last tag.
  p.strategy = static_cast<Strategy>(BRINDLET_TRY(r.byte()) & 3);
  p.nice_length = BRINDLET_TRY(r.packed_u32());
  // E.g. a policy byte of 11 gives 5 and fails, while a byte of 6 gives 0 and is accepted.
  const std::uint8_t policy = BRINDLET_TRY(r.byte()) % 6;
  if (policy >= 5) return Reader::fail("invalid add policy");
  p.add_policy.tag = static_cast<AddPolicy::Tag>(policy);
  if (policy == AddPolicy::AddFirst || policy == AddPolicy::AddFirstAndLast) p.add_policy.limit = BRINDLET_TRY(r.u16());
  p.max_token_count = BRINDLET_TRY(r.u16());
  p.zlib_compatible = BRINDLET_TRY(r.flag());
  p.max_dist_3_matches = BRINDLET_TRY(r.packed_u32());
  p.matching_type.tag = static_cast<MatchingType::Tag>(BRINDLET_TRY(r.byte()) & 1);
  if (p.matching_type.tag == MatchingType::Lazy) {
    p.matching_type.good_length = BRINDLET_TRY(r.u16());
    p.matching_type.max_lazy = BRINDLET_TRY(r.u16());
  }
  p.max_chain = BRINDLET_TRY(r.packed_u32());
  p.min_len = BRINDLET_TRY(r.packed_u32());
  const std::uint8_t hash = BRINDLET_TRY(r.byte()) & 15;
  if (hash >= 8) return Reader::fail("invalid hash algorithm");
  p.hash_algorithm.tag = static_cast<HashAlgorithm::Tag>(hash);
  if (hash == HashAlgorithm::Zlib) {
    p.hash_algorithm.hash_mask = BRINDLET_TRY(r.u16());
    p.hash_algorithm.hash_shift = BRINDLET_TRY(r.packed_u32());
  }
  p.block_type_hint = BRINDLET_TRY(r.byte()) & 3;
  const std::uint64_t len = BRINDLET_TRY(r.length());
  rd.corrections = BRINDLET_TRY(r.body(len));
  // Trailing bytes fail, so a record must end exactly at its last field.
  if (!r.at_end()) return Reader::fail("bytes left after the reconstruction record");
  return rd;
}

}  // namespace brindlet
