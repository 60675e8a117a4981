/*
 * Predicts a dynamic block's Huffman header from its symbol counts and codes only the differences.
 * Both predict_tree and recreate_tree first build predicted lengths L from the counts with
 * calc_bit_lengths, then walk the header entry by entry, predicting from L a kind and, for runs, a
 * count. After the entries they predict how many code-length lengths are sent, and each of those
 * lengths, from the code built over the entries. The two functions must write and read corrections
 * in exactly this order; recreate_tree range-checks every decoded value.
 */
#include "brindlet/tree_predictor.h"

#include <vector>

#include "brindlet/deflate/huffman_calc.h"

namespace brindlet {

namespace {

// saturates: counts come from token numbers bounded by the plain text, but a
// counter must not wrap into a wrong tree
void bump(std::uint16_t& c) {
  // Stops at 65535 instead of wrapping to 0.
  if (c != 0xFFFF) ++c;
}

// The predicted lengths L: literal/length then distance lengths, cut or padded
// to the given counts.
zub::Bytes predicted_lengths(const zub::Bytes& lit, const zub::Bytes& dist, std::uint32_t num_lit,
                             std::uint32_t num_dist) {
  // Example: 260 literal lengths with num_lit 257 lose the last three; one distance length with
  // num_dist 2 gains a trailing 0.
  zub::Bytes l = lit;
  l.resize(num_lit, 0);
  zub::Bytes d = dist;
  d.resize(num_dist, 0);
  l.insert(l.end(), d.begin(), d.end());
  return l;
}

// A nonzero length becomes a Repeat only when it and the next two all equal prev, the L value
// where the previous entry started. Zeros are counted up to 11: fewer than 3 stay a Code, 3 to 10
// give ZeroShort, 11 give ZeroLong. Example: L = 0,0,0,0,5 at i = 0 counts 4 zeros and gives
// ZeroShort.
TreeCodeType predicted_kind(const zub::Bytes& L, std::size_t i, int prev) {
  const std::size_t remaining = L.size() - i;
  if (L[i] != 0) {
    if (prev >= 0 && remaining >= 3 && L[i] == prev && L[i + 1] == prev && L[i + 2] == prev) return TreeCodeType::Repeat;
    return TreeCodeType::Code;
  }
  // A single final zero cannot start a run.
  if (remaining == 1) return TreeCodeType::Code;
  std::size_t z = 0;
  const std::size_t cap = std::min<std::size_t>(remaining, 11);
  while (z < cap && L[i + z] == 0) ++z;
  if (z < 3) return TreeCodeType::Code;
  return z < 11 ? TreeCodeType::ZeroShort : TreeCodeType::ZeroLong;
}

// A Repeat grows from 3 to at most 6 while L keeps the value L[i]. A zero run starts at its
// minimum, 3 or 11, and extends while L stays zero, up to 10 or 138 and the end of L. Example:
// five zeros then a 4 give a ZeroShort count of 5.
std::uint32_t predicted_count(const zub::Bytes& L, std::size_t i, TreeCodeType kind) {
  const std::size_t remaining = L.size() - i;
  if (kind == TreeCodeType::Repeat) {
    if (remaining < 4 || L[i + 3] != L[i]) return 3;
    if (remaining == 4 || L[i + 4] != L[i]) return 4;
    if (remaining == 5 || L[i + 5] != L[i]) return 5;
    return 6;
  }
  const std::size_t lo = kind == TreeCodeType::ZeroShort ? 3 : 11;
  const std::size_t cap = std::min<std::size_t>(remaining, kind == TreeCodeType::ZeroShort ? 10 : 138);
  std::size_t j = lo;
  while (j < cap && L[i + j] == 0) ++j;
  // When fewer positions remain than the minimum, cap falls below lo and lo is returned.
  return static_cast<std::uint32_t>(std::max(lo, std::min(j, cap)));
}

// Walks kCodeLengthOrder backwards from place 19 to place 5 and returns one past the last place
// whose symbol has a nonzero length. Symbols beyond C's size count as zero, and the result is at
// least min(C.size(), 4).
std::uint32_t predicted_num_code_lengths(const zub::Bytes& C) {
  const std::size_t n = C.size();
  std::uint32_t result = static_cast<std::uint32_t>(std::min<std::size_t>(n, 4));
  for (std::size_t pos = std::min<std::size_t>(n, 19); pos-- > 4;) {
    const std::uint8_t sym = kCodeLengthOrder[pos];
    if (sym < n && C[sym] != 0) {
      result = static_cast<std::uint32_t>(pos + 1);
      break;
    }
  }
  return result;
}

// A Code counts its length 0..15, and a run counts its kind number; the resulting code is limited
// to 7 bits.
zub::Bytes code_length_code(const HuffmanOriginalEncoding& e) {
  std::vector<std::uint16_t> counts(19, 0);
  for (const auto& [type, value] : e.lengths) {
    bump(counts[type == TreeCodeType::Code ? value : static_cast<std::uint8_t>(type)]);
  }
  return calc_bit_lengths(counts, 7);
}

// Code is 0 and the runs are 16 to 18, as recreate_tree's checks show, so a kind correction is a
// difference of symbol numbers: an actual ZeroLong against a predicted ZeroShort codes
// encode_signed(1).
std::int32_t kind_number(TreeCodeType t) { return static_cast<std::int32_t>(t); }

}  // namespace

// End-of-block keeps the 1 set by the constructor. A reference counts one length symbol at 257
// plus its length code, and one distance symbol.
void SymbolCounts::count(const DeflateToken& t) {
  if (t.is_literal()) {
    bump(literal[t.literal_byte()]);
  } else {
    bump(literal[257 + length_code(t.ref().len())]);
    bump(distance[distance_code(t.ref().dist)]);
  }
}

// The order of corrections is: literal count, distance count, then for each entry a kind and
// either a length or a run count, then the number of code-length lengths and each sent length in
// kCodeLengthOrder. An entry that starts past L, or entries that do not end exactly at L's end,
// fail as InvalidDeflate.
Result<void> predict_tree(const HuffmanOriginalEncoding& e, const SymbolCounts& counts, PredictionEncoder& enc) {
  const zub::Bytes lit = calc_bit_lengths(counts.literal, 15);
  enc.encode_correction(CorrectionKind::LiteralCodeCount,
                        encode_signed(static_cast<std::int32_t>(e.num_literals) - static_cast<std::int32_t>(lit.size())));
  const zub::Bytes dist = calc_bit_lengths(counts.distance, 15);
  enc.encode_correction(CorrectionKind::DistanceCodeCount,
                        encode_signed(static_cast<std::int32_t>(e.num_dist) - static_cast<std::int32_t>(dist.size())));
  const zub::Bytes L = predicted_lengths(lit, dist, e.num_literals, e.num_dist);

  std::size_t i = 0;
  int prev = -1;
  for (const auto& [type, value] : e.lengths) {
    if (i >= L.size()) return err_exit_code(ExitCode::InvalidDeflate, "Reconstruction failed");
    const TreeCodeType pk = predicted_kind(L, i, prev);
    enc.encode_correction(CorrectionKind::TreeCodeKind, encode_signed(kind_number(type) - kind_number(pk)));
    const std::size_t start = i;
    if (type == TreeCodeType::Code) {
      enc.encode_correction(CorrectionKind::TreeCodeLength, encode_signed(static_cast<std::int32_t>(value) - L[i]));
      i += 1;
    } else {
      // The count is predicted for the actual kind rather than the predicted one, which the
      // decoder can match once it has read the kind.
      const std::uint32_t pc = predicted_count(L, i, type);
      enc.encode_correction(CorrectionKind::TreeRunLength,
                            encode_signed(static_cast<std::int32_t>(value) - static_cast<std::int32_t>(pc)));
      i += value;
    }
    // prev comes from L, not from the header, because the decoder knows L before decoding each
    // entry.
    prev = L[start];
  }
  if (i != L.size()) return err_exit_code(ExitCode::InvalidDeflate, "Reconstruction failed");

  // C is built from the actual entries; recreate_tree has rebuilt the same entries by the time it
  // makes this prediction.
  const zub::Bytes C = code_length_code(e);
  const std::uint32_t pn = predicted_num_code_lengths(C);
  enc.encode_correction(CorrectionKind::CodeLengthCode,
                        encode_signed(static_cast<std::int32_t>(e.num_code_lengths) - static_cast<std::int32_t>(pn)));
  zub::Bytes c19 = C;
  c19.resize(19, 0);
  // At most 19 entries of kCodeLengthOrder are read, even if num_code_lengths is larger.
  for (std::uint32_t k = 0; k < e.num_code_lengths && k < 19; ++k) {
    const std::uint8_t sym = kCodeLengthOrder[k];
    enc.encode_correction(CorrectionKind::CodeLengthCode,
                          encode_signed(static_cast<std::int32_t>(e.code_lengths[sym]) - c19[sym]));
  }
  return ok();
}

// Reads each correction in predict_tree's order and adds it to the same prediction. It rejects
// 257..288 literal codes, 1..32 distance codes, lengths 0..15, runs of 3..6, 3..10 or 11..138 that
// fit in L, and 4..19 code-length lengths of 0..7 when outside those ranges.
Result<HuffmanOriginalEncoding> recreate_tree(const SymbolCounts& counts, PredictionDecoderCabac& dec) {
  // The default argument is evaluated at each call, so every failure reports its own location.
  auto failed = [](SourceLocation loc = SourceLocation::current()) {
    return err_exit_code(ExitCode::RecompressFailed, "Reconstruction failed", loc);
  };
  HuffmanOriginalEncoding e;
  const zub::Bytes lit = calc_bit_lengths(counts.literal, 15);
  // The sums are 64-bit and are range-checked before any narrowing cast.
  const std::int64_t num_lit =
      static_cast<std::int64_t>(lit.size()) + decode_signed(dec.decode_correction(CorrectionKind::LiteralCodeCount));
  const zub::Bytes dist = calc_bit_lengths(counts.distance, 15);
  const std::int64_t num_dist =
      static_cast<std::int64_t>(dist.size()) + decode_signed(dec.decode_correction(CorrectionKind::DistanceCodeCount));
  if (num_lit < 257 || num_lit > 288 || num_dist < 1 || num_dist > 32) return failed();
  e.num_literals = static_cast<std::uint32_t>(num_lit);
  e.num_dist = static_cast<std::uint32_t>(num_dist);
  const zub::Bytes L = predicted_lengths(lit, dist, e.num_literals, e.num_dist);

  std::size_t i = 0;
  int prev = -1;
  // A run may not pass L's end, so the loop ends with i exactly at L.size().
  while (i < L.size()) {
    const TreeCodeType pk = predicted_kind(L, i, prev);
    const std::int64_t kind = kind_number(pk) + decode_signed(dec.decode_correction(CorrectionKind::TreeCodeKind));
    const std::size_t start = i;
    const std::size_t remaining = L.size() - i;
    if (kind == 0) {
      const std::int64_t len = L[i] + decode_signed(dec.decode_correction(CorrectionKind::TreeCodeLength));
      if (len < 0 || len > 15) return failed();
      e.lengths.emplace_back(TreeCodeType::Code, static_cast<std::uint8_t>(len));
      i += 1;
    } else if (kind == 16 || kind == 17 || kind == 18) {
      const auto type = static_cast<TreeCodeType>(kind);
      const std::int64_t n = static_cast<std::int64_t>(predicted_count(L, i, type)) +
                             decode_signed(dec.decode_correction(CorrectionKind::TreeRunLength));
      const std::int64_t lo = kind == 18 ? 11 : 3, hi = kind == 16 ? 6 : kind == 17 ? 10 : 138;
      // Example: a ZeroShort count of 12 fails because it exceeds 10.
      if (n < lo || n > hi || n > static_cast<std::int64_t>(remaining)) return failed();
      e.lengths.emplace_back(type, static_cast<std::uint8_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      // Any other kind number, such as 1..15 or a negative one, fails.
      return failed();
    }
    prev = L[start];
  }

  const zub::Bytes C = code_length_code(e);
  const std::int64_t ncl = static_cast<std::int64_t>(predicted_num_code_lengths(C)) +
                           decode_signed(dec.decode_correction(CorrectionKind::CodeLengthCode));
  if (ncl < 4 || ncl > 19) return failed();
  e.num_code_lengths = static_cast<std::uint32_t>(ncl);
  zub::Bytes c19 = C;
  c19.resize(19, 0);
  e.code_lengths.fill(0);
  // ncl has been checked to be at most 19, so kCodeLengthOrder is read in range.
  for (std::uint32_t k = 0; k < e.num_code_lengths; ++k) {
    const std::uint8_t sym = kCodeLengthOrder[k];
    const std::int64_t v = c19[sym] + decode_signed(dec.decode_correction(CorrectionKind::CodeLengthCode));
    if (v < 0 || v > 7) return failed();
    e.code_lengths[sym] = static_cast<std::uint8_t>(v);
  }
  return e;
}

}  // namespace brindlet
