/*
 * Moves a scan's position forward one block at a time and derives the coded extent of each
 * component. start_of_scan places the state at the first scan component; next_mcu_pos is then
 * called once per block, following the MCU layout in interleaved scans or the component's padded
 * grid in single-component scans, and reports when a restart is due or the scan is done.
 * check_optimal_eobrun compares successive end-of-band runs with the AC table's longest run.
 * TruncateComponents::init starts each component at its full padded grid, and
 * set_truncation_bounds narrows it to the blocks a truncated file decoded.
 */
#include "ostrel/jpeg/jpeg_position_state.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel {

JpegPositionState JpegPositionState::start_of_scan(const JpegHeader& header) {
  JpegPositionState s;
  s.component = header.scan_components[0];
  return s;
}

JpegDecodeStatus JpegPositionState::next_mcu_pos(const JpegHeader& header) {
  // RestartDue comes on the call that takes the countdown from 1 to 0; with no restart interval
  // the countdown is left untouched.
  auto count_restart = [&]() {
    if (header.restart_interval == 0) return JpegDecodeStatus::Continue;
    const bool due = restart_countdown == 1;
    --restart_countdown;
    return due ? JpegDecodeStatus::RestartDue : JpegDecodeStatus::Continue;
  };

  if (header.scan_component_count > 1) {
    JpegDecodeStatus status = JpegDecodeStatus::Continue;
    ++block_in_mcu;
    if (block_in_mcu == header.components[component].blocks_per_mcu) {
      block_in_mcu = 0;
      ++scan_slot;
      if (scan_slot == header.scan_component_count) {
        scan_slot = 0;
        component = header.scan_components[0];
        ++mcu;
        status = mcu >= header.mcu_count ? JpegDecodeStatus::ScanDone : count_restart();
      } else {
        component = header.scan_components[scan_slot];
      }
    }
    const ComponentInfo& info = header.components[component];
    // The mcuh guard avoids dividing by zero for a header without a frame.
    const std::uint32_t mcu_row = header.mcuh == 0 ? 0 : mcu / header.mcuh;
    const std::uint32_t mcu_col = header.mcuh == 0 ? 0 : mcu % header.mcuh;
    // Example: a 2x2 component with 6 padded columns, MCU 4 of 3 per row (row 1, column 1), block
    // 3 in the MCU: row 1*2+1=3, column 1*2+1=3, position 3*6+3=21.
    block_pos = (mcu_row * info.v_sampling + block_in_mcu / info.h_sampling) * info.padded_block_cols +
                mcu_col * info.h_sampling + block_in_mcu % info.h_sampling;
    return status;
  }

  const ComponentInfo& info = header.components[component];
  ++block_pos;
  // Single-component scans skip the padding columns. With 6 padded and 5 image columns, position 5
  // jumps to 6, the next row's start.
  if (info.padded_block_cols != info.image_block_cols && block_pos % info.padded_block_cols == info.image_block_cols) {
    block_pos += info.padded_block_cols - info.image_block_cols;
  }
  // Reaching the first padding row ends the walk. With 3 image rows of 6, position 18 becomes the
  // padded count 24, so the scan is done.
  if (info.padded_block_rows != info.image_block_rows && block_pos / info.padded_block_cols == info.image_block_rows) {
    block_pos = info.padded_block_count;
  }
  if (!header.is_progressive()) mcu = block_pos / (info.h_sampling * info.v_sampling);
  if (block_pos >= info.padded_block_count) return JpegDecodeStatus::ScanDone;
  return count_restart();
}

Result<void> JpegPositionState::check_optimal_eobrun(bool immediate_eob, const HuffCodes& ac_codes) {
  // Fails only when a block's end of band follows the previous run directly and that run, plus
  // one, stayed below the longest run the AC table allows. previous_eob_run is not updated on
  // failure.
  if (immediate_eob && previous_eob_run != 0 && previous_eob_run + 1 < ac_codes.longest_eob_run) {
    return err_exit_code(ExitCode::UnsupportedJpeg,
                         fmt::format("non optimial eobruns not supported (could have encoded up to {} zero runs in "
                                     "a row, but only did {} followed by {}",
                                     ac_codes.longest_eob_run, previous_eob_run + 1, eob_run + 1));
  }
  previous_eob_run = eob_run;
  return ok();
}

void TruncateComponents::init(const JpegHeader& header) {
  components_count = header.component_count;
  mcu_columns = header.mcuh;
  mcu_rows = header.mcuv;
  for (unsigned c = 0; c < header.component_count && c < 4; ++c) {
    component_limits[c].coded_block_rows = header.components[c].padded_block_rows;
    component_limits[c].coded_blocks = header.components[c].padded_block_count;
  }
}

void TruncateComponents::set_truncation_bounds(const JpegHeader& header,
                                               const std::array<std::uint32_t, 4>& max_block_pos) {
  for (unsigned c = 0; c < header.component_count && c < 4; ++c) {
    const ComponentInfo& info = header.components[c];
    const std::uint32_t rows = info.padded_block_rows;
    const std::uint32_t cols = info.padded_block_cols;
    // Example: 4 padded rows over 2 MCU rows give 2 block rows per MCU row; with 6 columns, a last
    // position of 13 gives 14 coded blocks, needing 3 rows and rounding up to 4.
    const std::uint32_t per_mcu_row = mcu_rows == 0 ? 1 : std::max<std::uint32_t>(1, rows / mcu_rows);
    const std::uint32_t coded = max_block_pos[c] + 1;
    const std::uint32_t needed = std::min(rows, cols == 0 ? rows : (coded + cols - 1) / cols);
    const std::uint32_t rounded = (needed + per_mcu_row - 1) / per_mcu_row * per_mcu_row;
    component_limits[c].coded_blocks = coded;
    component_limits[c].coded_block_rows = std::min(rounded, rows);
  }
}

}  // namespace ostrel
