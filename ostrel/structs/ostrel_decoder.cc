/*
 * Decodes one partition's rows of quantized coefficients from a boolean-coded byte source,
 * appending each block to its component's image. ostrel_decode_row_range walks the row schedule
 * and picks probability tables depending on whether a component's first row is still to come.
 * decode_row_wrapper then decodes a row's blocks from left to right. For each block, decode_block
 * reads the interior count and coefficients, then the two edges, then a DC residual against a
 * prediction from neighbors, and stores a neighbor summary in a two-row cache per component. Every
 * decision is read in the same order and context in which serialize_tokens in the encoder writes
 * it, so the two must change together.
 */
#include "ostrel/structs/ostrel_decoder.h"

#include <algorithm>

#include "ostrel/structs/block_context.h"
#include "ostrel/structs/coefficient_order.h"
#include "ostrel/structs/model.h"
#include "ostrel/structs/probability_tables.h"
#include "ostrel/structs/row_schedule.h"
#include "ostrel/structs/vpx_bool_reader.h"

namespace ostrel {

namespace {

// Stands in for absent neighbors so context code always has a block to read.
const AlignedBlock kZero{};

struct Switches {
  bool wrap16_shared_edges;
  bool wrap16_dc_edges;
};

// The caller checks the reader's status.
Result<void> decode_edge(ModelPerColor& mc, VPXBoolReader& r, VPXBoolReader::State& s, AlignedBlock& block,
                         const QuantizationTables& qt, const std::array<std::int32_t, 14>& predictions,
                         std::uint32_t num_non_zeros, std::uint32_t max_u, std::uint32_t max_v) {
  // The edge class comes from the interior count: n = 0 gives 0, n = 10 gives 1, n = 49 gives 7.
  const std::uint32_t edge_class = (num_non_zeros + 3) / 7;
  for (const bool first_row : {true, false}) {
    auto& counts = first_row ? mc.row_count_contexts : mc.column_count_contexts;
    // The edge count is looked up by the furthest nonzero interior row (max_u, first pass) or
    // column (max_v, second pass) and by the class.
    std::uint32_t remaining = decode_tree(r, s, counts[first_row ? max_u : max_v][edge_class].data(), 3);
    // Decoding stops once the count is used up; the block started as zeros, so skipped positions
    // stay zero.
    for (unsigned f = 1; f < 8 && remaining > 0; ++f) {
      // predictions and noise_thresholds use slots 0..6 for the first pass and 7..13 for the
      // second.
      const unsigned p = first_row ? f - 1 : 6 + f;
      const std::int16_t coef =
          decode_edge_coefficient(mc, r, s, p, remaining, predictions[p], qt.noise_thresholds[p]);
      // the count must be used up by the edge's seventh coefficient
      if (f == 7 && (coef == 0 || remaining != 1)) {
        return err_exit_code(ExitCode::StreamInconsistent, "StreamInconsistent");
      }
      block.coef[first_row ? 8 * f : f] = coef;
      if (coef != 0) --remaining;
    }
  }
  return ok();
}

// One block, decoded on a local copy of the coder state; the reader's status is
// checked once the block's decisions are all taken (a failed read only feeds
// zero bytes meanwhile).
Result<void> decode_block(const BlockContext& ctx, Model& model, BlockBasedImage& image, const QuantizationTables& qt,
                          std::vector<NeighborSummary>& cache, std::uint32_t color, const ProbabilityTables& pt,
                          VPXBoolReader& r, VPXBoolReader::State& s, Switches switches) {
  const std::uint32_t width = ctx.block_width;
  // Neighbors are read from the image only when the table marks them present: left is block_index
  // - 1, above is one row back at block_index - width.
  const AlignedBlock& left = pt.left_present ? image.get(ctx.block_index - 1) : kZero;
  const AlignedBlock& above = pt.above_present ? image.get(ctx.block_index - width) : kZero;
  const AlignedBlock& above_left = pt.all_present ? image.get(ctx.block_index - width - 1) : kZero;
  const NeighborSummary& left_summary = pt.left_present ? cache[ctx.summary_index - 1] : NEIGHBOR_DATA_EMPTY;
  const NeighborSummary& above_summary = pt.above_present ? cache[ctx.above_summary_index] : NEIGHBOR_DATA_EMPTY;
  ModelPerColor& mc = model.color_models[color];
  AlignedBlock block{};

  // The decoded count can exceed the 49 interior positions, so it is rejected before it bounds the
  // loop.
  const std::uint32_t n =
      decode_tree(r, s, mc.interior_count_contexts[interior_count_class(pt, above_summary, left_summary)].data(), 6);
  if (n > 49) return err_exit_code(ExitCode::StreamInconsistent, "numNonzeros7x7 > 49");

  std::uint32_t max_u = 0;
  std::uint32_t max_v = 0;
  if (n > 0) {
    const auto magnitude_context = calc_coefficient_context_7x7_aavg_block(pt, left, above, above_left);
    std::uint32_t remaining = n;
    // Coefficients come in INTERIOR_ORDER until the count is spent, each coded with its scan
    // position, the bin of the remaining count and a neighbor magnitude context capped at row 11.
    for (std::uint32_t z = 0; z < 49 && remaining > 0; ++z) {
      const std::uint8_t j = INTERIOR_ORDER[z];
      const std::uint32_t row = std::min<std::uint32_t>(bit_len(magnitude_context[j]), 11);
      const std::int16_t coef = decode_coef(mc, r, s, z, REMAINING_COUNT_BIN[remaining], row);
      block.coef[j] = coef;
      if (coef != 0) {
        // max_u and max_v track the highest j / 8 and j % 8 holding a nonzero interior value; j =
        // 27 gives 3 and 3.
        max_u = std::max<std::uint32_t>(max_u, j / 8);
        max_v = std::max<std::uint32_t>(max_v, j % 8);
        --remaining;
      }
    }
    // Running out of positions with nonzeros still owed means the count and the coefficients
    // disagree.
    if (remaining > 0) return err_exit_code(ExitCode::StreamInconsistent, "not enough nonzeros in 7x7 block");
  }

  // the edge predictions only read interior coefficients, all known by now
  const auto interior = dequantize_without_dc(block, qt);
  const auto predictions = predict_edges(pt, interior, qt, above_summary, left_summary);
  OSTREL_TRY(decode_edge(mc, r, s, block, qt, predictions, n, max_u, max_v));

  // only the edge coefficients are new since the interior was dequantized
  auto dq = interior;
  // The DC prediction needs the edges too, so their dequantized values, coefficient times
  // quantizer, are filled in here.
  for (unsigned f = 1; f < 8; ++f) {
    dq[f] = static_cast<std::int32_t>(block.coef[f]) * qt.transposed_quantizers[f];
    dq[8 * f] = static_cast<std::int32_t>(block.coef[8 * f]) * qt.transposed_quantizers[8 * f];
  }
  const std::uint16_t q0 = qt.transposed_quantizers[0];
  const PredictDCResult dc = adv_predict_dc_pix(pt, dq, q0, above_summary, left_summary,
                                                switches.wrap16_shared_edges, switches.wrap16_dc_edges);
  const std::int16_t residual = decode_dc(model, r, s, color, dc.uncertainty, dc.uncertainty2);
  // The DC is rebuilt from prediction and residual through unwrap_dc, the same mapping the encoder
  // checks before writing.
  block.coef[0] = static_cast<std::int16_t>(unwrap_dc(dc.predicted_dc, residual));
  // The summary goes in this row's half of the cache, where the next block reads it as left and
  // the next row as above.
  cache[ctx.summary_index] = make_summary(dq, dc, block.coef[0], q0, static_cast<std::uint8_t>(n));
  // Blocks are appended in decode order, so rows must be visited in schedule order and blocks left
  // to right.
  image.append(block);
  return ok();
}

Result<void> parse_token(const BlockContext& ctx, Model& model, BlockBasedImage& image, const QuantizationTables& qt,
                         std::vector<NeighborSummary>& cache, std::uint32_t color, const ProbabilityTables& pt,
                         VPXBoolReader& r, Switches switches) {
  // The coder state is copied for the block; end writes it back whether or not the block decoded,
  // and the read status is checked before the block's own result.
  VPXBoolReader::State s = r.begin();
  Result<void> decoded = decode_block(ctx, model, image, qt, cache, color, pt, r, s, switches);
  r.end(s);
  // a failed read explains whatever the zero bytes after it made inconsistent
  OSTREL_TRY(r.status());
  return decoded;
}

Result<void> decode_row_wrapper(Model& model, VPXBoolReader& r, const ProbabilityTables& first_pt,
                                const ProbabilityTables& middle_pt, std::uint32_t color, BlockBasedImage& image,
                                const QuantizationTables& qt, std::vector<NeighborSummary>& cache,
                                std::uint32_t curr_y, std::uint32_t coded_blocks, Switches switches) {
  const std::uint32_t width = image.block_width();
  if (width == 0) return ok();
  // The two summary offsets swap with row parity, so each row writes one half of the two-row cache
  // while the row above is read from the other half.
  BlockContext ctx{width, width * curr_y, (curr_y & 1) ? width : 0, (curr_y & 1) ? 0 : width};
  // The first block of a row has no left neighbor, so only it uses first_pt.
  OSTREL_TRY(parse_token(ctx, model, image, qt, cache, color, first_pt, r, switches));
  for (std::uint32_t x = 1; x < width; ++x) {
    ctx.next();
    // Blocks at or past coded_blocks are not coded, which cuts short the last row of a truncated
    // component.
    if (ctx.block_index >= coded_blocks) break;
    OSTREL_TRY(parse_token(ctx, model, image, qt, cache, color, middle_pt, r, switches));
  }
  return ok();
}

}  // namespace

Result<Metrics> ostrel_decode_row_range(const std::vector<QuantizationTables>& quantization_tables,
                                        const TruncateComponents& truncation, std::vector<BlockBasedImage>& images,
                                        ByteSource& source, std::uint32_t min_y, std::uint32_t max_y,
                                        bool is_last_partition, bool wrap16_shared_edges, bool wrap16_dc_edges,
                                        const McuRowHook& before_mcu_row) {
  const Switches switches{wrap16_shared_edges, wrap16_dc_edges};
  auto model = Model::create();
  VPXBoolReader reader = OSTREL_TRY(VPXBoolReader::create(source));
  const std::size_t count = images.size();
  // Per component: whether its first row is still to come, its two-row summary cache and its
  // number of coded block rows.
  std::vector<bool> first_row(count, true);
  std::vector<std::vector<NeighborSummary>> caches(count);
  std::vector<std::uint32_t> coded_rows(count);
  for (std::size_t c = 0; c < count; ++c) {
    caches[c].resize(2 * static_cast<std::size_t>(images[c].block_width()));
    coded_rows[c] = truncation.component_limits[c].coded_block_rows;
  }
  bool hooked = false;
  std::uint32_t hooked_row = 0;
  for (std::uint32_t index = 0;; ++index) {
    const RowSpec spec = RowSpec::get_row_spec_from_index(index, images, truncation.mcu_rows, coded_rows);
    if (spec.done) break;
    // Rows at or past max_y belong to the next partition, except in the last partition, which runs
    // to the end of the schedule.
    if (spec.luma_y >= max_y && !is_last_partition) break;
    // Rows before min_y belong to earlier partitions and are skipped, not decoded.
    if (spec.luma_y < min_y || spec.skip) continue;
    // The hook fires only when the MCU row index changes, so block rows of several components
    // within one MCU row call it once.
    if (before_mcu_row && (!hooked || hooked_row != spec.mcu_row_index)) {
      hooked = true;
      hooked_row = spec.mcu_row_index;
      OSTREL_TRY(before_mcu_row(hooked_row));
    }
    const std::uint32_t c = spec.component;
    const bool first = first_row[c];
    first_row[c] = false;
    // A component's first row uses tables without an above neighbor and later rows tables with
    // one; component 0 uses color model 0 and every other component shares model 1.
    OSTREL_TRY(decode_row_wrapper(*model, reader, first ? NEITHER : TOP_ONLY, first ? LEFT_ONLY : ALL,
                                  c == 0 ? 0 : 1, images[c], quantization_tables[c], caches[c], spec.curr_y,
                                  truncation.component_limits[c].coded_blocks, switches));
  }
  return Metrics{};
}

}  // namespace ostrel
