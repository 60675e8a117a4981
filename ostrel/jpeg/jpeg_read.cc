/*
 * Decodes a JPEG file's entropy-coded scans into one coefficient image per component, keeping
 * every other byte in ReconstructionInfo so the file can be rebuilt. read_jpeg_file checks the
 * start-of-image marker, then prepare_to_decode_next_scan parses the header segments up to each
 * scan and appends their raw bytes. The scan decoders walk blocks in the order JpegPositionState
 * gives, pulling bits through a BitReader over the shared Cursor. Only the first scan yields
 * per-MCU-row records through ScanContext::partitions. A sequential file keeps all bytes after
 * that scan verbatim, while a progressive file has every later scan decoded in a loop. Each
 * restart interval resets the DC predictors, and its pad bits and restart marker are verified.
 */
#include "ostrel/jpeg/jpeg_read.h"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/jpeg/zigzag.h"

namespace ostrel {

namespace {

// Every refusal made here reports ExitCode::UnsupportedJpeg; the defaulted location records the
// caller's line, not this one.
Result<void> refuse(std::string_view message, const SourceLocation& location = SourceLocation::current()) {
  return err_exit_code(ExitCode::UnsupportedJpeg, message, location);
}

// T.81 F.2.2.1 EXTEND.
int extend(std::uint32_t v, std::uint32_t s) {
  // s is the magnitude category. With the top of the s bits set, v is positive as it stands;
  // otherwise it maps to a negative value. For s = 3, v = 5 (101) gives 5 and v = 2 (010) gives 2
  // - 8 + 1 = -5, and s = 0 always yields 0.
  if (s == 0) return 0;
  if ((v >> (s - 1)) & 1) return static_cast<int>(v);
  return static_cast<int>(v) - (1 << s) + 1;
}

// Scaling by 2^al uses a multiply so that negative values stay well defined: -3 with al = 2 gives
// -12. The result is narrowed to 16 bits.
std::int16_t shifted(int v, unsigned al) { return static_cast<std::int16_t>(v * (1 << al)); }

// Tree set 0 holds the DC tables and set 1 the AC tables, each picked by the component's own table
// id.
const HuffTree& dc_tree(const JpegHeader& h, unsigned c) { return h.huffman_trees[0][h.components[c].dc_table_id]; }
const HuffTree& ac_tree(const JpegHeader& h, unsigned c) { return h.huffman_trees[1][h.components[c].ac_table_id]; }

struct ScanContext {
  // These are references into read_jpeg_file's locals, shared by both scan decoders; the cursor
  // advances as each scan is read.
  Cursor& cursor;
  JpegHeader& header;
  ReconstructionInfo& info;
  std::vector<BlockBasedImage>& images;
  // Restart-segment records are made for the first scan only.
  std::vector<std::pair<std::uint64_t, RestartSegmentCodingInfo>>* partitions;
};

// Gives the luma block rows spanned by the MCU row that holds MCU mcu. With padded_block_rows 4
// and mcuv 2, each MCU row spans 2 luma rows. MCU 5 with mcuh 3 then lies in MCU row 1, giving
// rows 2 up to 4.
RestartSegmentCodingInfo row_record(const JpegHeader& h, std::uint32_t mcu) {
  RestartSegmentCodingInfo r;
  const std::uint32_t rows_per_mcu_row = h.components[0].padded_block_rows / h.mcuv;
  r.first_luma_row = (mcu / h.mcuh) * rows_per_mcu_row;
  r.end_luma_row = r.first_luma_row + rows_per_mcu_row;
  return r;
}

void record_baseline_row(ScanContext& s, BitReader& reader, std::uint32_t mcu, const std::array<std::int16_t, 4>& dc) {
  // Records where the bitstream stands at the start of an MCU row: the byte offset that still
  // holds unread bits, the bits of that byte already consumed, and the DC predictors at that
  // point.
  reader.give_back();
  RestartSegmentCodingInfo r = row_record(s.header, mcu);
  std::uint64_t offset = s.cursor.pos;
  const std::uint8_t low = static_cast<std::uint8_t>(reader.bit_buffer);
  // While bits remain buffered, the last byte read is only partly consumed, so the offset steps
  // back onto it. A 0xFF byte in entropy-coded data is followed by a stuffed 0x00 that was read
  // too, so the step is two bytes unless ends_with_ff is set. Once past the end, no step back is
  // made.
  if (reader.num_bits > 0 && !reader.past_end) offset -= (low == 0xFF && !reader.ends_with_ff) ? 2 : 1;
  // This counts the consumed bits of that byte: with 3 bits left, 5 are consumed and partial_byte
  // keeps the top 5 bits (mask 0xF8). With a multiple of 8 left, none are consumed.
  r.partial_bit_count = static_cast<std::uint8_t>((8 - reader.num_bits % 8) % 8);
  r.partial_byte = r.partial_bit_count == 0 ? 0 : static_cast<std::uint8_t>(low & (0xFF << (8 - r.partial_bit_count)));
  r.dc_predictors = dc;
  s.partitions->emplace_back(offset, r);
}

void store_zigzag(AlignedBlock& block, const std::array<std::int16_t, 64>& zz) {
  // Zigzag index k goes to the slot that kZigzagToTransposed gives, the transposed,
  // column-by-column layout of AlignedBlock::coef.
  for (unsigned k = 0; k < 64; ++k) block.coef[kZigzagToTransposed[k]] = zz[k];
}

Result<void> decode_baseline_scan(ScanContext& s) {
  JpegHeader& h = s.header;
  BitReader reader(s.cursor);
  // Decodes the one sequential scan in MCU order; the outer loop runs once per restart interval
  // and the inner one once per block.
  JpegPositionState state = JpegPositionState::start_of_scan(h);
  std::array<std::int16_t, 4> dc{};
  // This starts true so MCU 0 gets a record; it is set again at the start of every MCU row.
  bool row_pending = true;
  for (;;) {
    state.restart_countdown = h.restart_interval;
    // DC predictors restart from zero in each interval, so a record made right after a restart
    // holds zeros.
    dc = {};
    OSTREL_TRY(h.verify_huffman_table(true, true));
    for (;;) {
      if (row_pending) {
        record_baseline_row(s, reader, state.mcu, dc);
        row_pending = false;
      }
      const unsigned c = state.component;
      // The largest position per component feeds set_truncation_bounds if the data ends early.
      s.info.max_block_pos[c] = std::max(s.info.max_block_pos[c], state.block_pos);
      std::array<std::int16_t, 64> zz{};
      const std::uint32_t eob = OSTREL_TRY(decode_block_seq(reader, dc_tree(h, c), ac_tree(h, c), zz));
      // eob is one past the last coded coefficient. A zero there means a run of 16 zeros (0xF0)
      // was coded right before the end-of-block, which the coefficients alone could not reproduce.
      // An eob of 1 is only the DC value, which may be 0.
      if (eob >= 2 && zz[eob - 1] == 0) return refuse("cannot encode image with eob after last 0");
      // Position 0 held the DC difference; adding the component's predictor gives the value, which
      // then becomes the next predictor.
      zz[0] = static_cast<std::int16_t>(zz[0] + dc[c]);
      dc[c] = zz[0];
      store_zigzag(s.images[c].at(state.block_pos), zz);

      const std::uint32_t old_mcu = state.mcu;
      const JpegDecodeStatus status = state.next_mcu_pos(h);
      // A new MCU whose index is a multiple of mcuh starts a new MCU row, so the next block gets a
      // record.
      if (state.mcu != old_mcu && state.mcu % h.mcuh == 0) row_pending = true;
      // Running past the end is checked only after the position advanced, so the block just
      // decoded counts. A truncated sequential scan is accepted, and read_jpeg_file handles the
      // rest.
      if (reader.past_end) {
        s.info.ended_early = true;
        return ok();
      }
      if (status == JpegDecodeStatus::RestartDue) {
        // Between intervals the pad bits must match padding_bit and a restart marker must follow.
        // Breaking out starts the next interval with a fresh countdown and fresh predictors.
        OSTREL_TRY(reader.read_and_verify_fill_bits(s.info.padding_bit));
        OSTREL_TRY(reader.verify_reset_code());
        break;
      }
      if (status == JpegDecodeStatus::ScanDone) {
        OSTREL_TRY(reader.read_and_verify_fill_bits(s.info.padding_bit));
        return ok();
      }
    }
  }
}

enum class ScanKind { DcFirst, DcRefine, AcFirst, AcRefine };

// Decodes one block's band [spectral_start, spectral_end] in a first AC scan, or starts an
// end-of-band run there.
Result<void> decode_ac_first(BitReader& reader, const JpegHeader& h, JpegPositionState& state, AlignedBlock& block) {
  const unsigned c = state.component;
  const HuffTree& tree = ac_tree(h, c);
  const unsigned se = h.spectral_end;
  unsigned k = h.spectral_start;
  bool immediate_eob = false;
  while (k <= se) {
    const std::uint8_t t = OSTREL_TRY(reader.decode_symbol(tree));
    const unsigned r = t >> 4;
    const unsigned size = t & 15;
    if (size == 0) {
      if (r < 15) {
        // An EOBr symbol covers 2^r blocks plus the value of r extra bits, stored minus one
        // because this block is one of them. r = 2 with extra bits 3 gives 2^2 - 1 + 3 = 6 further
        // blocks, which decode_progressive_scan skips.
        std::uint32_t run = (1u << r) - 1;
        if (r > 0) run += OSTREL_TRY(reader.read(r));
        state.eob_run = static_cast<std::uint16_t>(run);
        // This marks a run that began at the band's first position, so this block had no
        // coefficients in the band.
        immediate_eob = k == h.spectral_start;
        break;
      }
      // A run of 16 zeros (0xF0) must stay within the band.
      if (k + 15 > se) return refuse("run is too long");
      k += 16;
      continue;
    }
    k += r;
    if (k > se) return refuse("run is too long");
    const std::uint32_t bits = OSTREL_TRY(reader.read(size));
    // Values of this stage are scaled by 2^approx_low; refinement scans then add the lower bits.
    block.coef[kZigzagToTransposed[k]] = shifted(extend(bits, size), h.approx_low);
    ++k;
  }
  // Runs that could have been joined with the previous one are refused here, using the AC table's
  // code data for the limit.
  return state.check_optimal_eobrun(immediate_eob, h.huffman_codes[1][h.components[c].ac_table_id]);
}

// Correction bits for the already significant coefficients of [from, to].
Result<void> decode_eobrun_sa(std::array<std::int16_t, 64>& scratch, BitReader& reader, std::uint16_t& eob_run,
                              unsigned from, unsigned to) {
  // Each already significant coefficient takes one correction bit. scratch turns from the
  // coefficient's sign into the amount to add at bit Al: sign -1 with bit 1 gives -1, and bit 0
  // gives 0. This block's share of the run is then used up.
  for (unsigned k = from; k <= to; ++k) {
    if (scratch[k] == 0) continue;
    const std::int16_t bit = static_cast<std::int16_t>(OSTREL_TRY(reader.read(1)));
    scratch[k] = scratch[k] > 0 ? bit : static_cast<std::int16_t>(-bit);
  }
  --eob_run;
  return ok();
}

Result<void> decode_ac_refine(BitReader& reader, const JpegHeader& h, JpegPositionState& state, AlignedBlock& block) {
  const HuffTree& tree = ac_tree(h, state.component);
  const unsigned ss = h.spectral_start;
  const unsigned se = h.spectral_end;
  // Signs of the stored coefficients in; -1, 0 or +1 to add at bit Al out.
  std::array<std::int16_t, 64> scratch{};
  for (unsigned k = ss; k <= se; ++k) {
    const std::int16_t v = block.coef[kZigzagToTransposed[k]];
    scratch[k] = static_cast<std::int16_t>(v > 0 ? 1 : (v < 0 ? -1 : 0));
  }
  // Significance is taken from the coefficients before this scan and never updated, because
  // positions behind k are not revisited.
  std::array<bool, 64> significant{};
  for (unsigned k = ss; k <= se; ++k) significant[k] = scratch[k] != 0;

  unsigned k = ss;
  // Symbols are read only when no run is in progress; otherwise the whole band [ss, se] gets
  // correction bits only.
  if (state.eob_run == 0) {
    while (k <= se) {
      const std::uint8_t t = OSTREL_TRY(reader.decode_symbol(tree));
      unsigned r = t >> 4;
      const unsigned size = t & 15;
      std::int16_t new_value = 0;
      if (size != 0) {
        // A refinement places each new coefficient as ±1 at bit Al, so size 1 is the only valid
        // size.
        if (size != 1) return refuse("decoding error");
        new_value = OSTREL_TRY(reader.read(1)) ? 1 : -1;
      } else if (r != 15) {
        // An EOBr covers 2^r blocks plus the extra bits, this block included; decode_eobrun_sa
        // below counts this block off. The 0xF0 symbol (r 15, size 0) falls through instead, with
        // new_value 0, and passes 16 zero positions.
        std::uint32_t run = 1u << r;
        if (r > 0) run += OSTREL_TRY(reader.read(r));
        state.eob_run = static_cast<std::uint16_t>(run);
        break;
      }
      // Past the already significant coefficients (each takes a correction bit)
      // and r zero ones, to the position of the new coefficient.
      bool reached = false;
      // For example, with positions 1 and 3 significant and symbol r = 1 read at k = 1: position 1
      // takes a correction bit and zero position 2 uses up r. Position 3 then takes a bit, and
      // zero position 4 receives the new coefficient.
      while (k <= se) {
        if (significant[k]) {
          const std::int16_t bit = static_cast<std::int16_t>(OSTREL_TRY(reader.read(1)));
          scratch[k] = scratch[k] > 0 ? bit : static_cast<std::int16_t>(-bit);
        } else {
          if (r == 0) {
            reached = true;
            break;
          }
          --r;
        }
        ++k;
      }
      // Running past se without reaching the target position is a coding error.
      if (!reached) return refuse("decoding error");
      scratch[k] = new_value;
      ++k;
    }
  }
  // The remaining positions from k, or the whole band when a run was already in progress, take
  // correction bits only.
  if (state.eob_run > 0) OSTREL_TRY(decode_eobrun_sa(scratch, reader, state.eob_run, k, se));
  for (unsigned z = ss; z <= se; ++z) {
    std::int16_t& coef = block.coef[kZigzagToTransposed[z]];
    // Every change is added at bit Al: a new coefficient becomes ±2^Al, and a corrected one grows
    // by 2^Al away from zero.
    coef = static_cast<std::int16_t>(coef + shifted(scratch[z], h.approx_low));
  }
  return ok();
}

// Decodes one progressive scan of the given kind, one outer pass per restart interval, like
// decode_baseline_scan.
Result<void> decode_progressive_scan(ScanContext& s, ScanKind kind) {
  JpegHeader& h = s.header;
  BitReader reader(s.cursor);
  JpegPositionState state = JpegPositionState::start_of_scan(h);
  std::array<std::int16_t, 4> dc{};
  const bool is_dc = kind == ScanKind::DcFirst || kind == ScanKind::DcRefine;
  // Only the first scan gets row records, and for progressive files their offset is always 0.
  bool row_pending = s.partitions != nullptr;
  for (bool scan_done = false; !scan_done;) {
    state.restart_countdown = h.restart_interval;
    state.previous_eob_run = 0;
    dc = {};
    // DC scans need only DC tables, and AC scans only AC tables.
    OSTREL_TRY(h.verify_huffman_table(is_dc, !is_dc));
    for (;;) {
      if (row_pending && s.partitions != nullptr) {
        s.partitions->emplace_back(0, row_record(h, state.mcu));
        row_pending = false;
      }
      const unsigned c = state.component;
      AlignedBlock& block = s.images[c].at(state.block_pos);
      switch (kind) {
        case ScanKind::DcFirst: {
          const std::uint8_t t = OSTREL_TRY(reader.decode_symbol(dc_tree(h, c)));
          // DC symbols are bare sizes, so a nonzero high nibble would be a run.
          if (t >= 16) return refuse("not expecting non-zero run in DC coefficient");
          const std::uint32_t bits = OSTREL_TRY(reader.read(t));
          dc[c] = static_cast<std::int16_t>(dc[c] + extend(bits, t));
          // The predictor sums the unscaled differences, while the stored value is scaled by 2^Al.
          block.coef[0] = shifted(dc[c], h.approx_low);
          break;
        }
        case ScanKind::DcRefine: {
          const std::uint32_t bit = OSTREL_TRY(reader.read(1));
          // A DC refinement supplies one more bit at position Al as a raw bit, ORed into the
          // stored value.
          block.coef[0] = static_cast<std::int16_t>(block.coef[0] | (bit << h.approx_low));
          break;
        }
        case ScanKind::AcFirst:
          // A block inside an end-of-band run has no coefficients in this band and reads nothing.
          if (state.eob_run > 0) {
            --state.eob_run;
          } else {
            OSTREL_TRY(decode_ac_first(reader, h, state, block));
          }
          break;
        // Refinement reads correction bits even inside a run, for the coefficients already
        // significant, so it always goes to decode_ac_refine.
        case ScanKind::AcRefine: OSTREL_TRY(decode_ac_refine(reader, h, state, block)); break;
      }

      const std::uint32_t old_mcu = state.mcu;
      const JpegDecodeStatus status = state.next_mcu_pos(h);
      if (state.mcu != old_mcu && state.mcu % h.mcuh == 0) row_pending = true;
      // An end-of-band run still open at a restart or at the scan's end would cover blocks beyond
      // this interval.
      if (status != JpegDecodeStatus::Continue && kind == ScanKind::AcFirst && state.eob_run > 0) {
        return refuse(h.restart_interval != 0 ? "skip_eobrun: eob run extends passed end of reset interval"
                                              : "skip_eobrun: position extended passed block count");
      }
      if (status == JpegDecodeStatus::RestartDue) {
        OSTREL_TRY(reader.read_and_verify_fill_bits(s.info.padding_bit));
        OSTREL_TRY(reader.verify_reset_code());
        break;
      }
      if (status == JpegDecodeStatus::ScanDone) {
        OSTREL_TRY(reader.read_and_verify_fill_bits(s.info.padding_bit));
        scan_done = true;
        break;
      }
    }
  }
  // Running out of data is checked only after the whole scan was walked, and a progressive file is
  // refused then.
  if (reader.past_end) return refuse("truncation is only supported for baseline images");
  return ok();
}

// Classifies a later progressive scan by its parameters; the first scan, the only DC first stage
// allowed, is checked by read_jpeg_file.
Result<ScanKind> next_progressive_kind(const JpegHeader& h) {
  if (h.spectral_end == 0) {
    if (h.approx_high == 0) return refuse("progress can't have two DC first stages").take_error();
    return ScanKind::DcRefine;
  }
  // An AC band must start at 1 or later, end after its start, and end at 63 or earlier.
  if (h.spectral_start == 0 || h.spectral_end <= h.spectral_start || h.spectral_end > 63) {
    return refuse(fmt::format("progressive encoding range was invalid {} to {}", h.spectral_start, h.spectral_end))
        .take_error();
  }
  // AC scans must hold a single component.
  if (h.scan_component_count > 1) return refuse("Progressive AC encoding cannot be interleaved").take_error();
  // approx_high 0 marks the first pass over a band; otherwise the scan refines earlier bits.
  return h.approx_high == 0 ? ScanKind::AcFirst : ScanKind::AcRefine;
}

}  // namespace

Result<std::uint32_t> decode_block_seq(BitReader& reader, const HuffTree& dc, const HuffTree& ac,
                                       std::array<std::int16_t, 64>& block) {
  // The DC symbol's low nibble is the size of the difference, and its bits are read before the run
  // nibble is checked.
  const std::uint8_t t = OSTREL_TRY(reader.decode_symbol(dc));
  const std::uint32_t bits = OSTREL_TRY(reader.read(t & 15));
  if (t > 15) return refuse("not expecting non-zero run in DC coefficient").take_error();
  block[0] = static_cast<std::int16_t>(extend(bits, t & 15));
  unsigned k = 1;
  for (;;) {
    const std::uint8_t symbol = OSTREL_TRY(reader.decode_symbol(ac));
    // Symbol 0 is end-of-block: k is one past the last coded position, or 1 if only DC was coded.
    if (symbol == 0) return k;
    const unsigned r = symbol >> 4;
    const unsigned s = symbol & 15;
    const std::uint32_t value_bits = OSTREL_TRY(reader.read(s));
    // A run beyond position 63 is refused unless the reader ran past the end. In that case the
    // rest is zeroed and position 63 set to 1, so the caller's zz[eob - 1] check does not refuse
    // the block.
    if (k + r > 63) {
      if (reader.past_end) {
        for (unsigned i = k; i < 64; ++i) block[i] = 0;
        block[63] = 1;
        return 64u;
      }
      return refuse("If 0run is longer than the block must be truncated").take_error();
    }
    // A 0xF0 symbol (r 15, size 0) writes 0 at k + 15 as an explicit zero run.
    block[k + r] = static_cast<std::int16_t>(extend(value_bits, s));
    // A coefficient at 63 ends the block without an end-of-block symbol.
    if (k + r == 63) return 64u;
    k += r + 1;
  }
}

Result<bool> prepare_to_decode_next_scan(JpegHeader& header, ReconstructionInfo& info, Cursor& cursor,
                                         const OstrelFeatures& features) {
  const std::size_t start = cursor.pos;
  const bool has_scan = OSTREL_TRY(JpegHeader::parse(header, cursor, features));
  const zub::ByteView read = cursor.data.subspan(start, cursor.pos - start);
  if (!has_scan) {
    // With no scan, parsing stopped at the end of the image. Its last two bytes are left out
    // because read_jpeg_file writes FF D9 itself; reads of two bytes or fewer add nothing.
    if (read.size() > 2) info.header_bytes.insert(info.header_bytes.end(), read.begin(), read.end() - 2);
    return false;
  }
  info.header_bytes.insert(info.header_bytes.end(), read.begin(), read.end());
  info.max_spectral_end = std::max<std::uint32_t>(info.max_spectral_end, header.spectral_end);
  info.max_approx = std::max({info.max_approx, header.approx_high, header.approx_low});
  for (unsigned i = 0; i < header.scan_component_count; ++i) {
    info.max_component = std::max<std::uint32_t>(info.max_component, header.scan_components[i]);
  }
  return true;
}

Result<JpegReadResult> read_jpeg_file(Cursor& cursor, JpegHeader& header, ReconstructionInfo& info,
                                      const OstrelFeatures& features) {
  // Checks the start-of-image marker; input shorter than two bytes is refused the same way.
  if (cursor.remaining() < 2 || cursor.data[cursor.pos] != 0xFF || cursor.data[cursor.pos + 1] != 0xD8) {
    return refuse("jpeg must start with with 0xff 0xd8").take_error();
  }
  cursor.pos += 2;
  if (!OSTREL_TRY(prepare_to_decode_next_scan(header, info, cursor, features))) {
    return refuse("Jpeg does not contain scans").take_error();
  }
  // Progressive input and more than three components can only be refused once the first header has
  // set both.
  if (header.is_progressive() && !features.accept_progressive) {
    return err_exit_code(ExitCode::ProgressiveUnsupported, "file is progressive, but this is disabled");
  }
  if (header.component_count > 3) return err_exit_code(ExitCode::Unsupported4Colors, "doesn't support 4 color channels");

  // init's limits cover every padded block until set_truncation_bounds narrows them.
  info.truncation.init(header);
  JpegReadResult result;
  for (unsigned c = 0; c < header.component_count; ++c) {
    const ComponentInfo& ci = header.components[c];
    // Images span the padded grid, so every MCU's blocks have storage.
    result.images.push_back(BlockBasedImage::full(ci.padded_block_cols, ci.padded_block_rows));
  }
  const std::size_t scan_start = cursor.pos;
  ScanContext scan{cursor, header, info, result.images, &result.partitions};
  if (header.is_progressive()) {
    // The first progressive scan must be a DC first stage: band 0 to 0 with no earlier bits.
    if (header.spectral_end != 0 || header.approx_high != 0) {
      return refuse("progress must start with DC stage").take_error();
    }
    OSTREL_TRY(decode_progressive_scan(scan, ScanKind::DcFirst));
  } else {
    OSTREL_TRY(decode_baseline_scan(scan));
  }
  // A scan that consumed fewer than two bytes is refused, and so is one that produced no row
  // record.
  if (cursor.pos < scan_start + 2) return refuse("no scan data found in JPEG file").take_error();
  if (result.partitions.empty()) return refuse("no scan information found in JPEG file").take_error();

  const zub::ByteView data = cursor.data;
  if (!header.is_progressive()) {
    // For a complete sequential scan under ignore_trailing_data, the next two bytes must be EOI
    // and only they are kept, so anything after them is dropped. Otherwise everything from here to
    // the end, later scans included, is kept verbatim.
    if (!info.ended_early) {
      result.end_position = cursor.pos;
      if (features.ignore_trailing_data) {
        const zub::ByteView eoi = OSTREL_TRY(cursor.read_exact(2));
        if (eoi[0] != 0xFF || eoi[1] != 0xD9) return refuse("JPEG file does not end with EOI marker").take_error();
        info.trailing_bytes = {0xFF, 0xD9};
      } else {
        info.trailing_bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(cursor.pos), data.end());
        cursor.pos = data.size();
      }
      return result;
    }
    // When trailing data is ignored, EOI is required, so a truncated scan is a short read.
    if (features.ignore_trailing_data) return err_exit_code(ExitCode::ShortRead, "early EOF encountered");
    info.truncation.set_truncation_bounds(header, info.max_block_pos);
    // The last two bytes of the truncated data become trailing bytes: a file cut at 5000 bytes
    // ends its scan at 4998. A row record at or after that offset could not be rebuilt, so it is
    // refused.
    cursor.pos -= 2;
    for (const auto& [offset, record] : result.partitions) {
      if (offset >= cursor.pos) return refuse("Partition conflicts with garbage data").take_error();
    }
    result.end_position = cursor.pos;
    info.trailing_bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(cursor.pos), data.end());
    cursor.pos = data.size();
    return result;
  }

  // Later progressive scans add no row records.
  scan.partitions = nullptr;
  while (OSTREL_TRY(prepare_to_decode_next_scan(header, info, cursor, features))) {
    const ScanKind kind = OSTREL_TRY(next_progressive_kind(header));
    OSTREL_TRY(decode_progressive_scan(scan, kind));
  }
  result.end_position = cursor.pos;
  // The EOI left out by prepare_to_decode_next_scan is written here, followed by any bytes after
  // it unless trailing data is ignored.
  info.trailing_bytes = {0xFF, 0xD9};
  if (!features.ignore_trailing_data) {
    info.trailing_bytes.insert(info.trailing_bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(cursor.pos),
                               data.end());
    cursor.pos = data.size();
  }
  return result;
}

}  // namespace ostrel
