/*
 * Provides an adaptive binary arithmetic coder and uses it to store prediction corrections. An
 * AdaptiveBit packs counts of zeros and ones into 16 bits and maps them to an 8-bit probability
 * through a 65536-entry table. VpxBoolWriter narrows range_ and bottom_ bit by bit, emits bytes
 * and carries into earlier ones, and VpxBoolReader mirrors its arithmetic. PredictionEncoderCabac
 * buffers corrections as per-kind values and zero runs and writes nothing until finish. finish
 * writes one used flag per kind, then each action of a used kind as a run flag and a
 * prefix-and-suffix number. PredictionDecoderCabac reads the used flags on construction.
 */
#include "brindlet/cabac_codec.h"

#include <algorithm>
#include <bit>

namespace brindlet {

namespace {

std::array<std::uint8_t, 65536> make_prob_lookup() {
  std::array<std::uint8_t, 65536> t{};
  for (std::uint32_t a = 0; a < 256; ++a) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t p = 1;
      // The index holds the zeros count in its high byte and the ones count in its low byte. The
      // entry is the chance of a 0 out of 256: 3 zeros and 1 one give 256*3/4 = 192, and a count
      // of zero on either side gives 1.
      if (a != 0 && b != 0) p = std::clamp<std::uint32_t>(256 * a / (a + b), 1, 255);
      t[(a << 8) | b] = static_cast<std::uint8_t>(p);
    }
  }
  return t;
}

void put_exp_value(VpxBoolWriter& w, std::uint32_t x, std::array<AdaptiveBit, 32>& prefix,
                   std::array<AdaptiveBit, 32>& suffix) {
  const int n = std::bit_width(x);
  // Writes bit_width(x) ones, then a 0, then the bits below the top one, most significant first. x
  // = 5 gives 1110 then 01, and x = 0 gives a single 0. Positions past 31 share the last context.
  for (int i = 0; i <= n; ++i) w.put_adaptive(i < n, prefix[std::min(i, 31)]);
  for (int k = n - 2; k >= 0; --k) w.put_adaptive((x >> k) & 1, suffix[std::min(k, 31)]);
}

}  // namespace

const std::array<std::uint8_t, 65536>& PROB_LOOKUP() {
  static const std::array<std::uint8_t, 65536> t = make_prob_lookup();
  return t;
}

std::uint8_t AdaptiveBit::probability() const { return PROB_LOOKUP()[v_]; }

void AdaptiveBit::update(bool bit) {
  std::uint32_t zeros = v_ >> 8, ones = v_ & 0xff;
  std::uint32_t& c = bit ? ones : zeros;
  std::uint32_t& o = bit ? zeros : ones;
  // A count at 255 is reset to 129 and the other count halved, rounding up, so 255 and 10 become
  // 129 and 5. If the other count is 0 or 1, nothing changes.
  if (c < 255) {
    ++c;
  } else if (o > 1) {
    c = 129;
    o = (o + 1) >> 1;
  }
  v_ = static_cast<std::uint16_t>((zeros << 8) | ones);
}

// start_ marks where this writer's bytes begin, so carries never reach earlier bytes of out.
VpxBoolWriter::VpxBoolWriter(zub::Bytes& out) : out_(out), start_(out.size()) {
  // the stored format starts with one 0 bit at probability 128
  put(false, 128);
}

void VpxBoolWriter::put(bool bit, std::uint8_t probability) {
  // With range_ 255 and probability 128, the split is 1 + (254 * 128 >> 8) = 128.
  put_with_split(bit, 1 + (((range_ - 1) * probability) >> 8));
}

void VpxBoolWriter::put_with_split(bool bit, std::uint32_t split) {
  if (bit) {
    bottom_ += split;
    range_ -= split;
  } else {
    range_ = split;
  }
  while (range_ < 128) {
    range_ <<= 1;
    // The top bit of bottom_ is about to be shifted out, so it is carried into the bytes already
    // written.
    if (bottom_ & (1u << 31)) add_one_to_output();
    bottom_ <<= 1;
    if (--bit_count_ == 0) {
      out_.push_back(static_cast<std::uint8_t>(bottom_ >> 24));
      bottom_ &= (1u << 24) - 1;
      bit_count_ = 8;
    }
  }
}

void VpxBoolWriter::add_one_to_output() {
  // Trailing 0xff bytes roll over to 0 and the byte before them gains one, so 0x12 0xff 0xff
  // becomes 0x13 0x00 0x00.
  std::size_t i = out_.size();
  while (i > start_ && out_[i - 1] == 0xff) out_[--i] = 0;
  if (i > start_) ++out_[i - 1];
}

// Writes 0 bits at about half the range until no pending bits remain in bottom_.
void VpxBoolWriter::finish() {
  while (bottom_ != 0) put_with_split(false, (range_ >> 1) + 1);
}

VpxBoolReader::VpxBoolReader(zub::ByteView data) : data_(data) {
  value_ = (static_cast<std::uint32_t>(next_byte()) << 8) | next_byte();
  get(128);  // the start bit
}

bool VpxBoolReader::get(std::uint8_t probability) {
  const std::uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
  const std::uint32_t big_split = split << 8;
  bool bit;
  // value_ holds 8 more bits than range_, hence the comparison with split shifted left by 8.
  if (value_ >= big_split) {
    bit = true;
    range_ -= split;
    value_ -= big_split;
  } else {
    bit = false;
    range_ = split;
  }
  while (range_ < 128) {
    value_ <<= 1;
    range_ <<= 1;
    if (++bit_count_ == 8) {
      bit_count_ = 0;
      value_ |= next_byte();
    }
  }
  return bit;
}

void PredictionEncoderCabac::encode_correction(CorrectionKind kind, std::uint32_t value) {
  const auto k = static_cast<std::size_t>(kind);
  if (value != 0) {
    last_[k] = actions_.size();
    actions_.push_back({static_cast<std::uint8_t>(k), false, value});
    used_[k] = true;
    return;
  }
  // A zero extends this kind's latest action when that action is a run; otherwise it opens a run
  // of 1. For one kind, the values 0, 0, 5, 0 give run 2, value 5, run 1.
  if (last_[k] && actions_[*last_[k]].is_run) {
    ++actions_[*last_[k]].number;
    return;
  }
  last_[k] = actions_.size();
  actions_.push_back({static_cast<std::uint8_t>(k), true, 1});
}

void PredictionEncoderCabac::finish() {
  VpxBoolWriter w(out_);
  PredictionCabacContext ctx;
  AdaptiveBit used_ctx;
  for (const bool u : used_) w.put_adaptive(u, used_ctx);
  for (const Action& a : actions_) {
    if (!used_[a.kind]) continue;  // only zero runs: the decoder returns 0 unasked
    auto& kc = ctx.kinds[a.kind];
    w.put_adaptive(a.is_run, kc.flag);
    // Runs and values are both stored less one, since neither is ever below 1.
    if (a.is_run) put_exp_value(w, a.number - 1, kc.run_prefix, kc.run_suffix);
    else put_exp_value(w, a.number - 1, kc.value_prefix, kc.value_suffix);
  }
  w.finish();
  actions_.clear();
}

// Uses a fresh context and the same kind order as the encoder's finish, so the two stay in step.
PredictionDecoderCabac::PredictionDecoderCabac(zub::ByteView data) : reader_(data) {
  AdaptiveBit used_ctx;
  for (bool& u : used_) u = reader_.get_adaptive(used_ctx);
}

std::uint32_t PredictionDecoderCabac::decode_correction_slow(CorrectionKind kind) {
  auto& kc = ctx_.kinds[static_cast<std::size_t>(kind)];
  if (reader_.get_adaptive(kc.flag)) {
    // The stored run length less one is the number of zeros still owed after the 0 returned now.
    zeros_left_[static_cast<std::size_t>(kind)] = read_exp_value(kc.run_prefix, kc.run_suffix);
    return 0;
  }
  const std::uint32_t x = read_exp_value(kc.value_prefix, kc.value_suffix);
  // The stored value is one less than the correction, but the saturated maximum comes back as it
  // is instead of wrapping to 0.
  return x == 0xFFFFFFFFu ? x : x + 1;
}

std::uint32_t PredictionDecoderCabac::read_exp_value(std::array<AdaptiveBit, 32>& prefix,
                                                     std::array<AdaptiveBit, 32>& suffix) {
  int k = 0;
  // the encoder never writes more than 32 ones; stop counting at 64 so that a
  // hostile string costs a bounded number of bits
  while (k < 64 && reader_.get_adaptive(prefix[std::min(k, 31)])) ++k;
  if (k == 0) return 0;
  if (k == 1) return 1;
  std::uint64_t v = 1;
  for (int i = k - 2; i >= 0; --i) {
    const bool bit = reader_.get_adaptive(suffix[std::min(i, 31)]);
    // Once v passes 32 bits, later bits are still read to keep the stream in step but are no
    // longer shifted in, so the result saturates at 0xFFFFFFFF.
    if (v <= 0xFFFFFFFFull) v = (v << 1) | (bit ? 1 : 0);
  }
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace brindlet
