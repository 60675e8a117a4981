/*
 * Encodes one partition's rows of quantized coefficients into a boolean-coded byte sink.
 * ostrel_encode_row_range walks the row schedule, and process_row codes each row's blocks from
 * left to right. For each block, serialize_tokens writes the interior count and coefficients, then
 * the edge counts and coefficients, then a DC residual. It also updates a two-row cache of
 * neighbor summaries that later blocks read as context. Each decision has to be read by the
 * decoder at the same point and with the same context, so any change here needs the same change
 * there.
 */
#include "ostrel/structs/ostrel_encoder.h"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/structs/block_context.h"
#include "ostrel/structs/coefficient_order.h"
#include "ostrel/structs/model.h"
#include "ostrel/structs/probability_tables.h"
#include "ostrel/structs/row_schedule.h"
#include "ostrel/structs/vpx_bool_writer.h"

namespace ostrel {

namespace {

// A zero block used as the context of a missing neighbor.
const AlignedBlock kZero{};

struct Switches {
  bool wrap16_shared_edges;
  bool wrap16_dc_edges;
};

Result<void> encode_edge(ModelPerColor& mc, VPXBoolWriter& w, const AlignedBlock& block, const QuantizationTables& qt,
                         const std::array<std::int32_t, 14>& predictions, std::uint32_t num_non_zeros,
                         std::uint32_t max_u, std::uint32_t max_v) {
  // Same class as the decoder: (n + 3) / 7, so 49 interior nonzeros give class 7.
  const std::uint32_t edge_class = (num_non_zeros + 3) / 7;
  for (const bool first_row : {true, false}) {
    auto index = [first_row](unsigned f) { return first_row ? 8 * f : f; };
    std::uint32_t r = 0;
    // The count comes from the block itself, so whenever the seventh coefficient is reached with
    // count left, it is the one nonzero remaining, which the decoder requires.
    for (unsigned f = 1; f < 8; ++f) r += block.coef[index(f)] != 0;
    OSTREL_TRY(write_non_zero_edge_count(mc, w, first_row, first_row ? max_u : max_v, edge_class, r));
    // Writing stops after the last nonzero edge coefficient; the zeros after it are implied by the
    // count.
    for (unsigned f = 1; f < 8 && r > 0; ++f) {
      const unsigned p = first_row ? f - 1 : 6 + f;
      const std::int16_t coef = block.coef[index(f)];
      OSTREL_TRY(write_edge_coefficient(mc, w, coef, p, r, predictions[p], qt.noise_thresholds[p]));
      if (coef != 0) --r;
    }
  }
  return ok();
}

Result<void> serialize_tokens(const BlockContext& ctx, Model& model, const BlockBasedImage& image,
                              const QuantizationTables& qt, std::vector<NeighborSummary>& cache, std::uint32_t color,
                              const ProbabilityTables& pt, VPXBoolWriter& w, Switches switches) {
  const std::uint32_t width = ctx.block_width;
  // The block and its neighbors are read from the full image; absent neighbors read as a zero
  // block and an empty summary.
  const AlignedBlock& block = image.get(ctx.block_index);
  const AlignedBlock& left = pt.left_present ? image.get(ctx.block_index - 1) : kZero;
  const AlignedBlock& above = pt.above_present ? image.get(ctx.block_index - width) : kZero;
  const AlignedBlock& above_left = pt.all_present ? image.get(ctx.block_index - width - 1) : kZero;
  const NeighborSummary& left_summary = pt.left_present ? cache[ctx.summary_index - 1] : NEIGHBOR_DATA_EMPTY;
  const NeighborSummary& above_summary = pt.above_present ? cache[ctx.above_summary_index] : NEIGHBOR_DATA_EMPTY;
  ModelPerColor& mc = model.color_models[color];

  std::uint32_t n = 0;
  // n counts nonzeros among the 49 interior positions only; edges and DC are coded separately.
  for (const std::uint8_t j : INTERIOR_ORDER) n += block.coef[j] != 0;
  OSTREL_TRY(write_non_zero_7x7_count(mc, w, interior_count_class(pt, above_summary, left_summary), n));

  std::uint32_t max_u = 0;
  std::uint32_t max_v = 0;
  if (n > 0) {
    const auto magnitude_context = calc_coefficient_context_7x7_aavg_block(pt, left, above, above_left);
    std::uint32_t remaining = n;
    // Coefficients, zero or not, are written in scan order up to the last nonzero one, leaving
    // trailing zeros implicit; REMAINING_COUNT_BIN is indexed before the decrement, as in the
    // decoder.
    for (std::uint32_t z = 0; z < 49; ++z) {
      const std::uint8_t j = INTERIOR_ORDER[z];
      const std::uint32_t row = std::min<std::uint32_t>(bit_len(magnitude_context[j]), 11);
      OSTREL_TRY(write_coef(mc, w, block.coef[j], z, REMAINING_COUNT_BIN[remaining], row));
      if (block.coef[j] != 0) {
        max_u = std::max<std::uint32_t>(max_u, j / 8);
        max_v = std::max<std::uint32_t>(max_v, j % 8);
        if (--remaining == 0) break;
      }
    }
  }

  // This array already holds the edge terms, but the edge predictions read only interior
  // coefficients, so they match what the decoder computes before it knows the edges.
  const auto dq = dequantize_without_dc(block, qt);
  const auto predictions = predict_edges(pt, dq, qt, above_summary, left_summary);
  OSTREL_TRY(encode_edge(mc, w, block, qt, predictions, n, max_u, max_v));

  const std::uint16_t q0 = qt.transposed_quantizers[0];
  const PredictDCResult dc = adv_predict_dc_pix(pt, dq, q0, above_summary, left_summary,
                                                switches.wrap16_shared_edges, switches.wrap16_dc_edges);
  const std::int16_t dc_value = block.coef[0];
  // The residual is checked by unwrapping it as the decoder will; a DC it cannot reproduce fails
  // with CoefficientOutOfRange instead of being written.
  const std::int32_t residual = wrap_dc_residual(dc_value, dc.predicted_dc);
  if (unwrap_dc(dc.predicted_dc, static_cast<std::int16_t>(residual)) != dc_value) {
    return err_exit_code(ExitCode::CoefficientOutOfRange, "BlockDC mismatch");
  }
  OSTREL_TRY(write_length_sign_coef(model, w, residual, color, dc.uncertainty, dc.uncertainty2));
  // The summary must be built from the same inputs as in the decoder, since later blocks and rows
  // read it as context.
  cache[ctx.summary_index] = make_summary(dq, dc, dc_value, q0, static_cast<std::uint8_t>(n));
  return ok();
}

Result<void> process_row(Model& model, VPXBoolWriter& w, const ProbabilityTables& first_pt,
                         const ProbabilityTables& middle_pt, std::uint32_t color, const BlockBasedImage& image,
                         const QuantizationTables& qt, std::vector<NeighborSummary>& cache, std::uint32_t curr_y,
                         std::uint32_t coded_blocks, Switches switches) {
  const std::uint32_t width = image.block_width();
  if (width == 0) return ok();
  // Row parity swaps the two summary offsets, so this row writes one half of the cache while
  // reading the row above from the other.
  BlockContext ctx{width, width * curr_y, (curr_y & 1) ? width : 0, (curr_y & 1) ? 0 : width};
  OSTREL_TRY(serialize_tokens(ctx, model, image, qt, cache, color, first_pt, w, switches));
  for (std::uint32_t x = 1; x < width; ++x) {
    ctx.next();
    // Stops at the component's coded block count, as the decoder does.
    if (ctx.block_index >= coded_blocks) break;
    OSTREL_TRY(serialize_tokens(ctx, model, image, qt, cache, color, middle_pt, w, switches));
  }
  return ok();
}

}  // namespace

Result<Metrics> ostrel_encode_row_range(const std::vector<QuantizationTables>& quantization_tables,
                                        const std::vector<BlockBasedImage>& images, ByteSink& sink,
                                        const TruncateComponents& truncation, std::uint32_t min_y,
                                        std::uint32_t max_y, bool is_last_partition, bool wrap16_shared_edges,
                                        bool wrap16_dc_edges) {
  const Switches switches{wrap16_shared_edges, wrap16_dc_edges};
  auto model = Model::create();
  VPXBoolWriter writer(sink);
  const std::size_t count = images.size();
  std::vector<bool> first_row(count, true);
  std::vector<std::vector<NeighborSummary>> caches(count);
  std::vector<std::uint32_t> coded_rows(count);
  for (std::size_t c = 0; c < count; ++c) {
    caches[c].resize(2 * static_cast<std::size_t>(images[c].block_width()));
    coded_rows[c] = truncation.component_limits[c].coded_block_rows;
  }

  std::uint32_t index = 0;
  for (;; ++index) {
    const RowSpec spec = RowSpec::get_row_spec_from_index(index, images, truncation.mcu_rows, coded_rows);
    if (spec.done) break;
    // Rows at or past max_y belong to the next partition unless this is the last one, which codes
    // to the end of the schedule.
    if (spec.luma_y >= max_y && !is_last_partition) break;
    if (spec.luma_y < min_y || spec.skip) continue;
    const std::uint32_t c = spec.component;
    const bool first = first_row[c];
    first_row[c] = false;
    OSTREL_TRY(process_row(*model, writer, first ? NEITHER : TOP_ONLY, first ? LEFT_ONLY : ALL, c == 0 ? 0 : 1,
                           images[c], quantization_tables[c], caches[c], spec.curr_y,
                           truncation.component_limits[c].coded_blocks, switches));
    OSTREL_TRY(writer.flush_row());
  }
  OSTREL_TRY(writer.finish());
  // For the last partition, the schedule one step past the stopping index must report both skip
  // and done; any other state fails with AssertionFailure and shows that spec's fields.
  if (is_last_partition) {
    const RowSpec next = RowSpec::get_row_spec_from_index(index + 1, images, truncation.mcu_rows, coded_rows);
    if (!next.skip || !next.done) {
      return err_exit_code(ExitCode::AssertionFailure,
                           fmt::format("Row spec test: cmp {} luma {} item {} skip {} done {}", next.component,
                                       next.luma_y, next.curr_y, next.skip, next.done));
    }
  }
  return Metrics{};
}

}  // namespace ostrel
