/*
 * Codes single numbers through the adaptive contexts of a Model: writers use a VPXBoolWriter, and
 * the matching readers take the same context at every step, so both sides' counters adapt in
 * lockstep. Counts go down a binary context tree. Coefficient values are coded as a unary bit
 * length, a sign, and the bits below the leading one. Interior, edge and DC values differ only in
 * how their exponent, sign and residual contexts are picked from the arguments. Each read_
 * function brackets one number with the reader's begin and end and checks its status; each decode_
 * function uses a state the caller holds and leaves that check to the caller.
 */
#include "ostrel/structs/model.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

// Negates in 64 bits so that INT32_MIN gives 2^31 instead of overflowing.
std::uint32_t magnitude16(std::int32_t v) { return static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int64_t>(v) : v); }

// Codes the low `bits` bits of value, most significant first, down a heap-numbered tree: the root
// is node 1 and a bit b moves to child 2·node + b, so contexts[1 .. 2^bits − 1] are used and
// contexts[0] never is.
Result<void> write_tree(VPXBoolWriter& w, AdaptiveBit* contexts, unsigned bits, std::uint32_t value) {
  VPXBoolWriter::State s = w.begin();
  unsigned node = 1;
  for (unsigned i = bits; i-- > 0;) {
    const bool b = (value >> i) & 1;
    w.encode(s, b, contexts[node]);
    node = 2 * node + b;
  }
  w.end(s);
  return ok();
}

Result<std::uint32_t> read_tree(VPXBoolReader& r, AdaptiveBit* contexts, unsigned bits) {
  VPXBoolReader::State s = r.begin();
  const std::uint32_t value = decode_tree(r, s, contexts, bits);
  r.end(s);
  // The status is read after end(s) so that the state's final update is included in the check.
  OSTREL_TRY(r.status());
  return value;
}

// Unary exponent, sign and residual bits of a value of magnitude below 2048.
void write_number(VPXBoolWriter& w, std::uint32_t m, bool positive, std::array<AdaptiveBit, 11>& exponent,
                  AdaptiveBit& sign, AdaptiveBit* noise) {
  VPXBoolWriter::State s = w.begin();
  // The bit length n is the exponent: m = 5 gives n = 3, coded as 1,1,1 under exponent[0..2] and
  // then 0 under exponent[3].
  const std::uint32_t n = bit_len(m);
  for (std::uint32_t i = 0; i < n; ++i) w.encode(s, true, exponent[i]);
  // With magnitudes below 2048, n is at most 11, so after eleven 1s the reader stops without a
  // terminating 0.
  if (n < 11) w.encode(s, false, exponent[n]);
  if (n != 0) {
    w.encode(s, positive, sign);
    // The leading 1 is implied by n, so only bits n−2 down to 0 are coded, bit i under noise[i].
    // For m = 5 that is 0 under noise[1], then 1 under noise[0].
    for (std::uint32_t i = n - 1; i-- > 0;) w.encode(s, (m >> i) & 1, noise[i]);
  }
  w.end(s);
}

// The callers check the reader's status.
std::uint32_t read_exponent(VPXBoolReader& r, VPXBoolReader::State& s, std::array<AdaptiveBit, 11>& exponent) {
  std::uint32_t n = 0;
  while (n < 11 && r.decode(s, exponent[n])) ++n;
  return n;
}

std::int16_t apply_sign(std::uint32_t m, bool positive) {
  // A zero magnitude gives 0 whichever way the flag points, which is why decoders can leave
  // `positive` false when no sign was coded.
  return static_cast<std::int16_t>(positive ? static_cast<std::int32_t>(m) : -static_cast<std::int32_t>(m));
}

std::int16_t decode_number(VPXBoolReader& r, VPXBoolReader::State& state, std::array<AdaptiveBit, 11>& exponent,
                           AdaptiveBit& sign, AdaptiveBit* noise) {
  // Works on a local copy and stores it back once at the end, so the caller's state changes only
  // when the whole number has been read.
  VPXBoolReader::State s = state;
  std::uint32_t m = 0;
  bool positive = false;
  if (const std::uint32_t n = read_exponent(r, s, exponent); n != 0) {
    positive = r.decode(s, sign);
    // Starts from the implied leading 1 and shifts in the n−1 coded bits below it.
    m = 1;
    for (std::uint32_t i = n - 1; i-- > 0;) m = (m << 1) | r.decode(s, noise[i]);
  }
  state = s;
  return apply_sign(m, positive);
}

Result<std::int16_t> read_number(VPXBoolReader& r, std::array<AdaptiveBit, 11>& exponent, AdaptiveBit& sign,
                                 AdaptiveBit* noise) {
  VPXBoolReader::State s = r.begin();
  const std::int16_t value = decode_number(r, s, exponent, sign, noise);
  r.end(s);
  OSTREL_TRY(r.status());
  return value;
}

AdaptiveBit& edge_sign_context(ModelPerColor& m, std::int32_t prediction, std::uint32_t e) {
  // Only the low 16 bits of the prediction choose the row: 0 goes to row 0, positive to row 1,
  // negative to row 2. For example, 70000 truncates to 4464 and uses row 1. A zero prediction also
  // has e = 0, so it lands on sign_contexts[0][0], the counter that interior coefficients use.
  const auto low = static_cast<std::int16_t>(prediction);
  const unsigned s = low == 0 ? 0 : (low > 0 ? 1 : 2);
  return m.sign_contexts[s][e];
}

AdaptiveBit& dc_sign_context(ModelPerColor& m, std::int16_t uncertainty2) {
  // Uses entries 1..3 of row 0. Entry 0 of that row belongs to interior coefficients.
  return m.sign_contexts[0][uncertainty2 == 0 ? 1 : (uncertainty2 > 0 ? 2 : 3)];
}

}  // namespace

std::uint32_t decode_tree(VPXBoolReader& r, VPXBoolReader::State& state, AdaptiveBit* contexts, unsigned bits) {
  VPXBoolReader::State s = state;
  unsigned node = 1;
  for (unsigned i = 0; i < bits; ++i) node = 2 * node + r.decode(s, contexts[node]);
  state = s;
  // After `bits` steps the node is 2^bits + value. For bits = 3 and bits 1,0,1, the node goes 1 →
  // 3 → 6 → 13, and 13 − 8 = 5.
  return node - (1u << bits);
}

std::unique_ptr<Model> Model::create() {
  // The object is left uninitialised and then every byte is set to 0x01. The fresh state is
  // therefore whatever AdaptiveBit holds for that byte pattern, which the test compares with
  // kFreshAdaptiveBit.
  auto model = std::make_unique_for_overwrite<Model>();
  std::memset(static_cast<void*>(model.get()), 0x01, sizeof(Model));
  return model;
}

Result<void> write_non_zero_7x7_count(ModelPerColor& m, VPXBoolWriter& w, std::uint32_t count_class,
                                      std::uint32_t count) {
  // A 6-bit tree holds counts 0..63. Bounding the count at 49 is left to its users.
  return write_tree(w, m.interior_count_contexts[count_class].data(), 6, count);
}

Result<std::uint32_t> read_non_zero_7x7_count(ModelPerColor& m, VPXBoolReader& r, std::uint32_t count_class) {
  return context(read_tree(r, m.interior_count_contexts[count_class].data(), 6));
}

Result<void> write_non_zero_edge_count(ModelPerColor& m, VPXBoolWriter& w, bool first_row, std::uint32_t max_freq,
                                       std::uint32_t edge_class, std::uint32_t count) {
  auto& contexts = first_row ? m.row_count_contexts : m.column_count_contexts;
  // A 3-bit tree, so edge counts 0..7. max_freq and edge_class each index 0..7.
  return write_tree(w, contexts[max_freq][edge_class].data(), 3, count);
}

Result<std::uint32_t> read_non_zero_edge_count(ModelPerColor& m, VPXBoolReader& r, bool first_row,
                                               std::uint32_t max_freq, std::uint32_t edge_class) {
  auto& contexts = first_row ? m.row_count_contexts : m.column_count_contexts;
  return context(read_tree(r, contexts[max_freq][edge_class].data(), 3));
}

Result<void> write_coef(ModelPerColor& m, VPXBoolWriter& w, std::int16_t coef, std::uint32_t z, std::uint32_t r,
                        std::uint32_t b) {
  const std::uint32_t mag = magnitude16(coef);
  // The range check comes before any bit is coded, so a rejected value leaves the writer and the
  // contexts untouched.
  if (mag >= 2048) return err_exit_code(ExitCode::CoefficientOutOfRange, "coefficient > MAX_EXPONENT");
  InteriorValueContexts& c = m.interior_value_contexts[r][z];
  // Zero codes no sign. For others, coef > 0 is the sign bit under the single interior sign
  // counter sign_contexts[0][0].
  write_number(w, mag, coef > 0, c.exponent[b], m.sign_contexts[0][0], c.noise.data());
  return ok();
}

std::int16_t decode_coef(ModelPerColor& m, VPXBoolReader& rd, VPXBoolReader::State& s, std::uint32_t z,
                         std::uint32_t r, std::uint32_t b) {
  InteriorValueContexts& c = m.interior_value_contexts[r][z];
  return decode_number(rd, s, c.exponent[b], m.sign_contexts[0][0], c.noise.data());
}

Result<std::int16_t> read_coef(ModelPerColor& m, VPXBoolReader& rd, std::uint32_t z, std::uint32_t r,
                               std::uint32_t b) {
  InteriorValueContexts& c = m.interior_value_contexts[r][z];
  return context(read_number(rd, c.exponent[b], m.sign_contexts[0][0], c.noise.data()));
}

Result<void> write_edge_coefficient(ModelPerColor& m, VPXBoolWriter& w, std::int16_t coef, std::uint32_t p,
                                    std::uint32_t remaining, std::int32_t prediction, std::uint32_t threshold) {
  const std::uint32_t mag = magnitude16(coef);
  if (mag > 2047) return err_exit_code(ExitCode::CoefficientOutOfRange, "CoefficientOutOfRange");
  // `remaining` must be 1..7, since row remaining − 1 is used. p is 0..13.
  EdgeValueContexts& c = m.edge_value_contexts[remaining - 1][p];
  const std::uint32_t abs_prediction = magnitude16(prediction);
  // The exponent row comes from the bit length of |prediction|, capped at 10 so that all large
  // predictions share row 10.
  const std::uint32_t e = std::min<std::uint32_t>(bit_len(abs_prediction), 10);
  const std::uint32_t n = bit_len(mag);
  VPXBoolWriter::State s = w.begin();
  for (std::uint32_t i = 0; i < n; ++i) w.encode(s, true, c.exponent[e][i]);
  if (n < 11) w.encode(s, false, c.exponent[e][n]);
  if (n != 0) w.encode(s, coef > 0, edge_sign_context(m, prediction, e));
  // Magnitudes 0 and 1 have no bits below the leading one.
  if (n < 2) {
    w.end(s);
    return ok();
  }
  // i is the top residual bit. Bits at positions ≥ threshold go through a shared 128-node tree;
  // those below go to per-position noise counters. noise has three entries, so threshold must be
  // at most 3.
  int i = static_cast<int>(n) - 2;
  if (i >= static_cast<int>(threshold)) {
    const std::uint32_t h = abs_prediction & 0xFFFF;
    // The tree is picked by the low 16 bits of |prediction| shifted down by threshold (capped at
    // 255) and by the number of residual bits above the threshold minus one (capped at 5). For
    // 70000 with threshold 3: 4464 >> 3 = 558, which caps to 255.
    auto& tree = m.threshold_bit_contexts[std::min<std::uint32_t>(h >> threshold, 255)]
                                         [std::min<std::uint32_t>(n - 2 - threshold, 5)];
    unsigned node = 1;
    for (; i >= static_cast<int>(threshold); --i) {
      const bool b = (mag >> i) & 1;
      w.encode(s, b, tree[node]);
      // Capping at 127 keeps the node inside the 128-entry tree. After seven tree bits every
      // further bit uses node 127.
      node = std::min(2 * node + b, 127u);
    }
  }
  // Continues from whatever i the tree loop stopped at, so each residual bit is coded exactly
  // once.
  for (; i >= 0; --i) w.encode(s, (mag >> i) & 1, c.noise[static_cast<std::size_t>(i)]);
  w.end(s);
  return ok();
}

std::int16_t decode_edge_coefficient(ModelPerColor& m, VPXBoolReader& r, VPXBoolReader::State& state,
                                     std::uint32_t p, std::uint32_t remaining, std::int32_t prediction,
                                     std::uint32_t threshold) {
  // Must derive c, e, the sign context and the tree indices exactly as write_edge_coefficient
  // does, or the two sides lose step.
  EdgeValueContexts& c = m.edge_value_contexts[remaining - 1][p];
  const std::uint32_t abs_prediction = magnitude16(prediction);
  const std::uint32_t e = std::min<std::uint32_t>(bit_len(abs_prediction), 10);
  VPXBoolReader::State s = state;
  std::uint32_t mag = 0;
  bool positive = false;
  if (const std::uint32_t n = read_exponent(r, s, c.exponent[e]); n != 0) {
    positive = r.decode(s, edge_sign_context(m, prediction, e));
    // The implied leading 1. The tree and noise loops then shift in the coded bits below it in the
    // writer's order.
    mag = 1;
    int i = static_cast<int>(n) - 2;
    if (i >= static_cast<int>(threshold)) {
      const std::uint32_t h = abs_prediction & 0xFFFF;
      auto& tree = m.threshold_bit_contexts[std::min<std::uint32_t>(h >> threshold, 255)]
                                           [std::min<std::uint32_t>(n - 2 - threshold, 5)];
      unsigned node = 1;
      for (; i >= static_cast<int>(threshold); --i) {
        const bool b = r.decode(s, tree[node]);
        mag = (mag << 1) | b;
        node = std::min(2 * node + b, 127u);
      }
    }
    for (; i >= 0; --i) mag = (mag << 1) | r.decode(s, c.noise[static_cast<std::size_t>(i)]);
  }
  state = s;
  return apply_sign(mag, positive);
}

Result<std::int16_t> read_edge_coefficient(ModelPerColor& m, VPXBoolReader& r, std::uint32_t p,
                                           std::uint32_t remaining, std::int32_t prediction, std::uint32_t threshold) {
  VPXBoolReader::State s = r.begin();
  const std::int16_t value = decode_edge_coefficient(m, r, s, p, remaining, prediction, threshold);
  r.end(s);
  OSTREL_TRY(r.status());
  return value;
}

Result<void> write_length_sign_coef(Model& m, VPXBoolWriter& w, std::int32_t residual, std::uint32_t color,
                                    std::int16_t uncertainty, std::int16_t uncertainty2) {
  const std::uint32_t mag = magnitude16(residual);
  if (mag >= 2048) return err_exit_code(ExitCode::CoefficientOutOfRange, "coefficient > MAX_EXPONENT");
  // Rows come from the bit length of |uncertainty| capped at 11. The exponent row comes from the
  // bit length of |uncertainty2|, up to 16 for an int16 (|−32768| = 2^15), hence 17 exponent rows.
  DcValueContexts& c = m.dc_value_contexts[std::min<std::uint32_t>(bit_len(magnitude16(uncertainty)), 11)];
  write_number(w, mag, residual > 0, c.exponent[bit_len(magnitude16(uncertainty2))],
               dc_sign_context(m.color_models[color], uncertainty2), c.noise.data());
  return ok();
}

std::int16_t decode_dc(Model& m, VPXBoolReader& r, VPXBoolReader::State& s, std::uint32_t color,
                       std::int16_t uncertainty, std::int16_t uncertainty2) {
  // Must select the same contexts as write_length_sign_coef for the same arguments.
  DcValueContexts& c = m.dc_value_contexts[std::min<std::uint32_t>(bit_len(magnitude16(uncertainty)), 11)];
  return decode_number(r, s, c.exponent[bit_len(magnitude16(uncertainty2))],
                       dc_sign_context(m.color_models[color], uncertainty2), c.noise.data());
}

Result<std::int16_t> read_dc(Model& m, VPXBoolReader& r, std::uint32_t color, std::int16_t uncertainty,
                             std::int16_t uncertainty2) {
  DcValueContexts& c = m.dc_value_contexts[std::min<std::uint32_t>(bit_len(magnitude16(uncertainty)), 11)];
  return context(read_number(r, c.exponent[bit_len(magnitude16(uncertainty2))],
                             dc_sign_context(m.color_models[color], uncertainty2), c.noise.data()));
}

}  // namespace ostrel
