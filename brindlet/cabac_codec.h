// The correction coder: the corrections of one stream piece (17 kinds of u32
// numbers, 0 meaning "the prediction was right") as a short byte string, coded
// with adaptive binary contexts by a VP8 boolean arithmetic coder (RFC 6386 §7).
//
// Stored format of a piece: the 17 "used" flags of the kinds, kind 0 first, then
// every buffered entry in recording order, zero runs of unused kinds dropped:
// a value v as flag bit 0 and v - 1, a zero run of r as flag bit 1 and r - 1,
// numbers as n = bit length ones, a zero, then the bits below the top bit. The
// coder starts with one 0 bit at probability 128 and ends by coding 0 bits until
// its low end is zero; no filler, no length. Bytes past the end read as zero.
// Each piece starts from fresh contexts, so it decodes by itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/bytes.h"

namespace brindlet {

enum class CorrectionKind : std::uint8_t {
  TokenCount = 0,
  BlockType = 1,
  MatchLength = 2,
  DistanceHops = 3,
  DistanceHopsAfterLength = 4,
  CodeLengthCode = 5,
  TreeCodeKind = 6,
  TreeRunLength = 7,
  TreeCodeLength = 8,
  SpareKind = 9,
  LiteralCodeCount = 10,
  DistanceCodeCount = 11,
  StoredLength = 12,
  LastBlockFlag = 13,
  EndOfPiece = 14,
  ReferenceForLiteral = 15,
  LiteralForReference = 16,
};
inline constexpr std::size_t kCorrectionKinds = 17;

// A signed difference as stored: 2d + 1 for d > 0, 2|d| for d < 0, 0 for 0.
inline std::uint32_t encode_signed(std::int32_t d) {
  if (d > 0) return 2u * static_cast<std::uint32_t>(d) + 1;
  return 2u * static_cast<std::uint32_t>(-static_cast<std::int64_t>(d));
}
inline std::int32_t decode_signed(std::uint32_t v) {
  const auto m = static_cast<std::int32_t>(v >> 1);
  return (v & 1) ? m : -m;
}

// An adaptive binary context: high byte counts the 0 bits seen, low byte the 1
// bits, both from 1.
class AdaptiveBit {
 public:
  std::uint16_t value() const { return v_; }
  // Probability in 256ths that the next bit is 0.
  std::uint8_t probability() const;
  void update(bool bit);

 private:
  std::uint16_t v_ = 0x0101;
};

// floor(256 a / (a + b)) clamped to 1..255, for high byte a and low byte b.
extern const std::array<std::uint8_t, 65536>& PROB_LOOKUP();

// The contexts of one coder.
struct PredictionCabacContext {
  struct Kind {
    AdaptiveBit flag;
    std::array<AdaptiveBit, 32> run_prefix, run_suffix, value_prefix, value_suffix;
  };
  std::array<Kind, kCorrectionKinds> kinds;
};

// RFC 6386 §7 boolean encoder appending to a byte vector.
class VpxBoolWriter {
 public:
  explicit VpxBoolWriter(zub::Bytes& out);
  void put(bool bit, std::uint8_t probability);
  void put_with_split(bool bit, std::uint32_t split);
  void put_adaptive(bool bit, AdaptiveBit& ctx) {
    put(bit, ctx.probability());
    ctx.update(bit);
  }
  // Codes 0 bits until the low end is zero: every pending bit is then known.
  void finish();

 private:
  void add_one_to_output();
  zub::Bytes& out_;
  std::size_t start_;
  std::uint32_t range_ = 255;
  std::uint32_t bottom_ = 0;
  int bit_count_ = 24;
};

// RFC 6386 §7 boolean decoder; bytes past the end read as zero.
class VpxBoolReader {
 public:
  explicit VpxBoolReader(zub::ByteView data);
  bool get(std::uint8_t probability);
  bool get_adaptive(AdaptiveBit& ctx) {
    const bool bit = get(ctx.probability());
    ctx.update(bit);
    return bit;
  }

 private:
  std::uint8_t next_byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  zub::ByteView data_;
  std::size_t pos_ = 0;
  std::uint32_t range_ = 255;
  std::uint32_t value_ = 0;
  int bit_count_ = 0;
};

// The analysis side: records corrections, then codes them all at finish.
class PredictionEncoder {
 public:
  virtual ~PredictionEncoder() = default;
  virtual void encode_correction(CorrectionKind kind, std::uint32_t value) = 0;
  virtual void finish() = 0;
};

class PredictionEncoderCabac final : public PredictionEncoder {
 public:
  explicit PredictionEncoderCabac(zub::Bytes& out) : out_(out) {}
  void encode_correction(CorrectionKind kind, std::uint32_t value) override;
  // Appends the coded piece to the output vector; call once.
  void finish() override;

 private:
  struct Action {
    std::uint8_t kind;
    bool is_run;
    std::uint32_t number;  // the non-zero value, or the run length
  };
  zub::Bytes& out_;
  std::vector<Action> actions_;
  std::array<std::optional<std::size_t>, kCorrectionKinds> last_{};
  std::array<bool, kCorrectionKinds> used_{};
};

// The re-creation side: corrections asked for in the order they were recorded.
// Never fails: a damaged string decodes to some sequence of numbers.
class PredictionDecoderCabac {
 public:
  explicit PredictionDecoderCabac(zub::ByteView data);
  std::uint32_t decode_correction(CorrectionKind kind) {
    const auto k = static_cast<std::size_t>(kind);
    if (!used_[k]) return 0;
    if (zeros_left_[k] > 0) {
      --zeros_left_[k];
      return 0;
    }
    return decode_correction_slow(kind);
  }
  std::uint32_t decode_correction_slow(CorrectionKind kind);
  // A number as the encoder writes it; computed in 64 bits and saturated at
  // 0xFFFFFFFF, so a hostile string cannot ask for a shift past the width.
  std::uint32_t read_exp_value(std::array<AdaptiveBit, 32>& prefix, std::array<AdaptiveBit, 32>& suffix);

 private:
  VpxBoolReader reader_;
  std::array<bool, kCorrectionKinds> used_{};
  std::array<std::uint32_t, kCorrectionKinds> zeros_left_{};
  PredictionCabacContext ctx_;
};

}  // namespace brindlet
