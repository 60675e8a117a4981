// The row schedule of the coefficient coders and of the JPEG rebuild: index i
// names one block row of one component. Within an MCU row the rows come as all
// rows of the last component, then of the one before, and the luma rows last.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/jpeg/block_based_image.h"

namespace ostrel {

struct RowSpec {
  std::uint32_t component = 0;
  std::uint32_t min_row_luma_y = 0;   // first luma block row of the entry's MCU row
  std::uint32_t next_row_luma_y = 0;  // first luma block row of the next MCU row
  std::uint32_t luma_y = 0;
  std::uint32_t curr_y = 0;  // block row of the entry's component
  std::uint32_t mcu_row_index = 0;
  bool last_row_to_complete_mcu = false;
  bool skip = false;
  bool done = false;

  // For 1 to 3 components, at least one MCU row, and at least one block row per
  // MCU row per component.
  static RowSpec get_row_spec_from_index(std::uint32_t index, const std::vector<BlockBasedImage>& images,
                                         std::uint32_t mcu_rows, const std::vector<std::uint32_t>& coded_block_rows);
};

}  // namespace ostrel
