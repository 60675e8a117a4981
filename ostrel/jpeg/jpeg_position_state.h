// Scan bookkeeping shared by the scan reader and the JPEG writer: where a scan
// stands block by block, the check that end-of-band runs are as long as the
// writer would make them, and the coded extent of each component of a JPEG that
// ended early.
#pragma once

#include <array>
#include <cstdint>

#include "ostrel/jpeg/huffman.h"
#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/ostrel_error.h"

namespace ostrel {

enum class JpegDecodeStatus : std::uint8_t { Continue = 0, RestartDue = 1, ScanDone = 2 };

struct JpegPositionState {
  std::uint32_t component = 0;   // frame component of the current block
  std::uint32_t scan_slot = 0;   // its index in the scan's component list
  std::uint32_t mcu = 0;
  std::uint32_t block_in_mcu = 0;
  std::uint32_t block_pos = 0;   // in the component's block grid, row by row
  std::uint32_t restart_countdown = 0;
  std::uint16_t eob_run = 0;
  std::uint16_t previous_eob_run = 0;

  // At the scan's first block.
  static JpegPositionState start_of_scan(const JpegHeader& header);

  // Steps to the next block (through an interleaved MCU, or along the component
  // of a single-component scan), counting the restart interval down.
  JpegDecodeStatus next_mcu_pos(const JpegHeader& header);

  // `immediate_eob`: the current block's end of band came at the band's first
  // position, so its run directly follows the previous one.
  Result<void> check_optimal_eobrun(bool immediate_eob, const HuffCodes& ac_codes);
};

struct TrucateComponentsInfo {
  std::uint32_t coded_block_rows = 0;
  std::uint32_t coded_blocks = 0;
};

// The block rows and blocks of each component that hold coded data.
struct TruncateComponents {
  std::array<TrucateComponentsInfo, 4> component_limits{};
  std::uint32_t components_count = 0;
  std::uint32_t mcu_columns = 0;
  std::uint32_t mcu_rows = 0;

  void init(const JpegHeader& header);
  // `max_block_pos`: the last block decoded per component of a file that ended early.
  void set_truncation_bounds(const JpegHeader& header, const std::array<std::uint32_t, 4>& max_block_pos);
};

}  // namespace ostrel
