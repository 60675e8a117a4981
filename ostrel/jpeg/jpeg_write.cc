/*
 * Re-encodes coefficient images into JPEG entropy-coded scan bits. write_scan walks a scan block
 * by block through JpegPositionState and picks one of five codings: sequential, progressive DC
 * first or refinement, or progressive AC first or refinement. The AC passes keep end-of-band runs
 * in the position state and refinement correction bits in the ScanCursor. It flushes them before
 * the next coded coefficient, when a run reaches the table's longest run, and before padding at
 * each restart or scan end. A call may stop at a row end or at unavailable rows, and the next call
 * resumes from the cursor.
 */
#include "ostrel/jpeg/jpeg_write.h"

#include <bit>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ostrel/jpeg/zigzag.h"

namespace ostrel {

namespace {

std::uint32_t bit_length(std::uint32_t v) { return static_cast<std::uint32_t>(std::bit_width(v)); }

// Bit k set when block[k] is not zero.
std::uint64_t nonzero_mask(const std::array<std::int16_t, 64>& block) {
#if defined(__SSE2__)
  std::uint64_t mask = 0;
  const __m128i zero = _mm_setzero_si128();
  for (unsigned i = 0; i < 64; i += 16) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i + 8));
    // saturating packs keep a value's zeroness
    const __m128i packed = _mm_packs_epi16(lo, hi);
    // For each group of 16 coefficients, movemask gives one zero flag per byte; inverting it sets
    // bits i..i+15 for the nonzero ones.
    const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, zero)));
    mask |= static_cast<std::uint64_t>(~zeros & 0xFFFFu) << i;
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (unsigned k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(block[k] != 0) << k;
  return mask;
#endif
}

// The bit register of a BitWriter in locals for the length of one block, so that
// the compiler keeps it in registers instead of storing it after every code.
class LocalBits {
 public:
  explicit LocalBits(BitWriter& writer) : writer_(writer), reg_(writer.bit_register), free_(writer.current_bit) {}
  // Stores the local register back on scope exit, so direct writes to the same BitWriter while
  // this object lives would be overwritten.
  ~LocalBits() {
    writer_.bit_register = reg_;
    writer_.current_bit = free_;
  }
  LocalBits(const LocalBits&) = delete;
  LocalBits& operator=(const LocalBits&) = delete;
  void write(std::uint64_t bits, std::uint32_t count) { writer_.append(reg_, free_, bits, count); }

 private:
  BitWriter& writer_;
  std::uint64_t reg_;
  std::uint32_t free_;
};

// Code of symbol (run << 4 | size of v) followed by v's value bits, in one write.
template <typename Sink>
[[gnu::always_inline]] inline void write_unit(Sink& writer, const HuffCodes& codes, std::uint32_t run, int v) {
  const std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
  // The & 0xFF matters only for size 16 (v = -32768), where the size carries into the run nibble:
  // run 3 gives t = 0x40, the symbol of run 4 and size 0.
  const std::uint32_t t = ((run << 4) + bit_length(magnitude)) & 0xFF;
  const HuffCodes::Unit entry = codes.units[t];
  // True for every int16 but -32768. Example v = -5: size 3, v + (v >> 31) = -6, whose low three
  // bits 010 are 101 inverted.
  if (magnitude < 0x8000) [[likely]] {
    // the value fits its size field: a negative value's bits are v - 1's low bits
    // (its magnitude's ones' complement), chosen without a branch
    writer.write(entry.shifted_code | (static_cast<std::uint32_t>(v + (v >> 31)) & entry.value_mask), entry.length);
    return;
  }
  // -32768 has 16 value bits, more than a size field holds: they overlap the code
  const std::uint32_t unit =
      v < 0 ? ((entry.shifted_code | entry.value_mask) ^ magnitude) : (entry.shifted_code | magnitude);
  writer.write(unit & ((std::uint64_t{1} << entry.length) - 1), entry.length);
}

template <typename Sink>
void write_code(Sink& writer, const HuffCodes& codes, std::uint32_t symbol) {
  writer.write(codes.symbol_codes[symbol], codes.symbol_lengths[symbol]);
}

Result<void> no_eob_symbol(const SourceLocation& location = SourceLocation::current()) {
  return err_exit_code(ExitCode::UnsupportedJpeg,
                       "there must be at least one EOB symbol run in the huffman table to encode EOBs", location);
}

// Band value k of a progressive AC scan: the coefficient divided by 2^Al, toward zero.
int band_value(const AlignedBlock& block, unsigned k, unsigned al) {
  // Example al = 1, v = -5: the bias 1 gives -4 >> 1 = -2, as -5 / 2 does, where a plain shift
  // would give -3.
  const int v = block.coef[kZigzagToTransposed[k]];
  // a shift instead of a division: negative values are first biased so that the
  // shift rounds toward zero as v / 2^al does
  return (v + ((v >> 31) & ((1 << al) - 1))) >> al;
}

Result<void> encode_ac_first(BitWriter& writer, const HuffCodes& ac, JpegPositionState& state,
                             const AlignedBlock& block, const JpegHeader& h) {
  std::uint32_t r = 0;
  int last = 0;
  for (unsigned k = h.spectral_start; k <= h.spectral_end; ++k) {
    const int v = band_value(block, k, h.approx_low);
    last = v;
    if (v == 0) {
      ++r;
      continue;
    }
    encode_eobrun(writer, ac, state);
    // Zero runs longer than 15 need ZRL symbols; trailing zeros are never coded but folded into
    // the EOB run.
    for (; r >= 16; r -= 16) write_code(writer, ac, 0xF0);
    write_unit(writer, ac, r, v);
    r = 0;
  }
  if (last != 0) return ok();
  if (ac.longest_eob_run == 0) return no_eob_symbol();
  // The run is written once it reaches the table's longest run, or earlier by a later coded value,
  // a restart or the scan end.
  ++state.eob_run;
  if (state.eob_run == ac.longest_eob_run) encode_eobrun(writer, ac, state);
  return ok();
}

Result<void> encode_ac_refine(BitWriter& writer, const HuffCodes& ac, JpegPositionState& state,
                              const AlignedBlock& block, const JpegHeader& h,
                              std::vector<std::uint8_t>& correction_bits) {
  const unsigned ss = h.spectral_start;
  const unsigned se = h.spectral_end;
  std::array<int, 64> values{};
  // e is the last band position that becomes significant in this pass (value +1 or -1), or -1 if
  // none; values above 1 in magnitude were significant before and only give correction bits.
  int e = -1;
  for (unsigned k = ss; k <= se; ++k) {
    values[k] = band_value(block, k, h.approx_low);
    if (values[k] == 1 || values[k] == -1) e = static_cast<int>(k);
  }
  // A new coefficient ends the pending run: its EOB code goes first, then the correction bits
  // buffered while the run lasted.
  if (e >= 0 && state.eob_run != 0) {
    encode_eobrun(writer, ac, state);
    encode_crbits(writer, correction_bits);
  }
  std::uint32_t r = 0;
  unsigned k = ss;
  // r counts only coefficients that are still zero; each ZRL and each new coefficient is followed
  // by the correction bits gathered since the previous symbol.
  for (; e >= 0 && k <= static_cast<unsigned>(e); ++k) {
    const int v = values[k];
    if (v == 0) {
      if (++r == 16) {
        write_code(writer, ac, 0xF0);
        encode_crbits(writer, correction_bits);
        r = 0;
      }
    } else if (v == 1 || v == -1) {
      write_code(writer, ac, (r << 4) + 1);
      writer.write(v == 1 ? 1 : 0, 1);
      encode_crbits(writer, correction_bits);
      r = 0;
    } else {
      // v & 1 is also the lowest bit of |v| for negative v, since x and -x share that bit.
      correction_bits.push_back(static_cast<std::uint8_t>(v & 1));
    }
  }
  // Past e only correction bits remain; they stay buffered and follow the EOB run that covers this
  // tail.
  for (; k <= se; ++k) {
    if (values[k] != 0) correction_bits.push_back(static_cast<std::uint8_t>(values[k] & 1));
  }
  if (e < 0 || static_cast<unsigned>(e) < se) {
    if (ac.longest_eob_run == 0) return no_eob_symbol();
    ++state.eob_run;
    if (state.eob_run == ac.longest_eob_run) {
      encode_eobrun(writer, ac, state);
      encode_crbits(writer, correction_bits);
    }
  }
  return ok();
}

}  // namespace

void encode_block_seq(BitWriter& writer, const HuffCodes& dc, const HuffCodes& ac,
                      const std::array<std::int16_t, 64>& block) {
  LocalBits bits(writer);
  write_unit(bits, dc, 0, block[0]);
  // the AC coefficients that are not zero, bit k for zigzag position k
  std::uint64_t nonzero = nonzero_mask(block) & ~std::uint64_t{1};
  unsigned previous = 0;
  while (nonzero != 0) {
    // Takes the lowest set bit, then clears it, so only nonzero AC positions are visited, in
    // zigzag order.
    const auto k = static_cast<unsigned>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    // Example previous 0, k 63: 62 zeros give three ZRLs, then a unit of run 14.
    std::uint32_t zeros = k - previous - 1;
    for (; zeros >= 16; zeros -= 16) write_code(bits, ac, 0xF0);
    write_unit(bits, ac, zeros, block[k]);
    previous = k;
  }
  // EOB is written unless position 63 was coded; an all-zero AC part leaves previous at 0 and
  // writes just the EOB.
  if (previous != 63) write_code(bits, ac, 0x00);
}

void encode_eobrun(BitWriter& writer, const HuffCodes& ac, JpegPositionState& state) {
  if (state.eob_run == 0) return;
  // EOBk covers runs 2^k to 2^(k+1) - 1, with k extra bits holding run - 2^k; run 3 gives k = 1,
  // symbol 0x10 and extra bit 1.
  const std::uint32_t k = bit_length(state.eob_run) - 1;
  write_code(writer, ac, k << 4);
  writer.write(state.eob_run - (1u << k), k);
  state.eob_run = 0;
}

void encode_crbits(BitWriter& writer, std::vector<std::uint8_t>& correction_bits) {
  for (const std::uint8_t bit : correction_bits) writer.write(bit, 1);
  correction_bits.clear();
}

ScanCursor start_scan_at(const JpegHeader& h, std::uint32_t first_mcu) {
  ScanCursor cursor;
  JpegPositionState& state = cursor.state;
  state = JpegPositionState::start_of_scan(h);
  state.mcu = first_mcu;
  state.block_pos = first_mcu * h.components[state.component].blocks_per_mcu;
  const std::uint32_t interval = h.restart_interval;
  // Example interval 4, first_mcu 10: the markers after the first 4 and the first 8 MCUs count as
  // written (2), and 2 MCUs remain before the next one.
  state.restart_countdown = interval == 0 ? 0 : interval - first_mcu % interval;
  cursor.restart_markers = interval == 0 ? 0 : first_mcu / interval;
  return cursor;
}

Result<ScanStop> write_scan(BitWriter& writer, ScanCursor& cursor, std::array<std::int16_t, 4>& last_dc,
                            const std::vector<BlockBasedImage>& images, const JpegHeader& h,
                            const ReconstructionInfo& info, std::uint32_t scan_index, bool stop_at_row_end,
                            const std::array<std::uint32_t, 4>* available_rows) {
  JpegPositionState& state = cursor.state;
  std::uint32_t& restart_markers = cursor.restart_markers;
  std::vector<std::uint8_t>& correction_bits = cursor.correction_bits;
  const std::uint32_t interval = h.restart_interval;

  const bool progressive = h.is_progressive();
  const bool dc_scan = h.spectral_end == 0;
  const bool first_pass = h.approx_high == 0;
  const std::uint8_t pad_byte = info.padding_bit.value_or(0);

  for (;;) {
    const unsigned c = state.component;
    if (c >= images.size()) return err_exit_code(ExitCode::UnsupportedJpeg, "scan names a missing component");
    const ComponentInfo& ci = h.components[c];
    // The block row is block_pos / padded_block_cols; a zero column count skips the pause check.
    if (available_rows && ci.padded_block_cols != 0 && state.block_pos / ci.padded_block_cols >= (*available_rows)[c]) {
      return ScanStop::Paused;
    }
    const AlignedBlock& block = images[c].get(state.block_pos);
    const HuffCodes& dc = h.huffman_codes[0][ci.dc_table_id];
    const HuffCodes& ac = h.huffman_codes[1][ci.ac_table_id];
    if (!progressive) {
      std::array<std::int16_t, 64> zz;
      // kZigzagToTransposed maps each zigzag position to its index in coef; the DC then becomes
      // its difference from the component's previous DC.
      for (unsigned k = 0; k < 64; ++k) zz[k] = block.coef[kZigzagToTransposed[k]];
      const std::int16_t dc_value = zz[0];
      zz[0] = static_cast<std::int16_t>(dc_value - last_dc[c]);
      last_dc[c] = dc_value;
      encode_block_seq(writer, dc, ac, zz);
    } else if (dc_scan && first_pass) {
      // The DC first pass codes the point-transformed DC as a difference; this shift rounds toward
      // minus infinity, unlike band_value.
      const auto value = static_cast<std::int16_t>(block.coef[0] >> h.approx_low);
      write_unit(writer, dc, 0, static_cast<std::int16_t>(value - last_dc[c]));
      last_dc[c] = value;
    } else if (dc_scan) {
      writer.write((block.coef[0] >> h.approx_low) & 1, 1);
    } else if (first_pass) {
      OSTREL_TRY(encode_ac_first(writer, ac, state, block, h));
    } else {
      OSTREL_TRY(encode_ac_refine(writer, ac, state, block, h, correction_bits));
    }

    const std::uint32_t old_mcu = state.mcu;
    const JpegDecodeStatus status = state.next_mcu_pos(h);
    // True when the advance entered a new MCU whose index is a multiple of mcuh, which is the
    // start of an MCU row.
    const bool row_ended = stop_at_row_end && state.mcu != old_mcu && h.mcuh != 0 && state.mcu % h.mcuh == 0;
    if (status == JpegDecodeStatus::Continue) {
      if (row_ended) return ScanStop::RowEnded;
      continue;
    }
    // The pending run and its correction bits go out before padding, so nothing carries across a
    // restart marker or the scan end.
    if (progressive && !dc_scan) {
      encode_eobrun(writer, ac, state);
      if (!first_pass) encode_crbits(writer, correction_bits);
    }
    writer.pad(pad_byte);
    if (status == JpegDecodeStatus::ScanDone) return ScanStop::ScanDone;
    // restart_counts holds how many markers the scan had; past that count, interval ends get
    // padding only.
    const bool recorded = info.restart_counts_present && scan_index < info.restart_counts.size() &&
                          restart_markers >= info.restart_counts[scan_index];
    if (!recorded) {
      writer.write_marker_byte(0xFF);
      writer.write_marker_byte(static_cast<std::uint8_t>(0xD0 + (restart_markers & 7)));
      ++restart_markers;
    }
    state.restart_countdown = interval;
    state.previous_eob_run = 0;
    last_dc = {};
    if (row_ended) return ScanStop::RowEnded;
  }
}

Result<bool> recode_one_mcu_row(BitWriter& writer, std::uint32_t first_mcu, std::array<std::int16_t, 4>& last_dc,
                                const std::vector<BlockBasedImage>& images, const JpegHeader& h,
                                const ReconstructionInfo& info, std::uint32_t scan_index) {
  // The cursor is rebuilt from first_mcu on each call, so the restart count and countdown follow
  // from the MCU index, while last_dc carries over between calls.
  ScanCursor cursor = start_scan_at(h, first_mcu);
  const ScanStop stop = OSTREL_TRY(write_scan(writer, cursor, last_dc, images, h, info, scan_index, true, nullptr));
  return stop == ScanStop::ScanDone;
}

}  // namespace ostrel
