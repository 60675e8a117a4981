/*
 * Turns a flat schedule index into one block row of one component. A component's block rows per
 * MCU row are its height over the MCU row count. The index divided by their sum gives the MCU row,
 * and the remainder is spent from the last component down. Rows at or past a component's coded
 * rows are skipped.
 */
#include "ostrel/structs/row_schedule.h"

#include <array>

namespace ostrel {

RowSpec RowSpec::get_row_spec_from_index(std::uint32_t index, const std::vector<BlockBasedImage>& images,
                                         std::uint32_t mcu_rows, const std::vector<std::uint32_t>& coded_block_rows) {
  const auto count = static_cast<std::uint32_t>(images.size());
  std::array<std::uint32_t, 4> multiple{};
  std::uint32_t total = 0;
  for (std::uint32_t c = 0; c < count && c < 4; ++c) {
    multiple[c] = images[c].original_height() / mcu_rows;
    total += multiple[c];
  }
  RowSpec spec;
  if (total == 0) {
    spec.skip = spec.done = true;
    return spec;
  }
  const std::uint32_t mcu_row = index / total;
  std::uint32_t place = index - mcu_row * total;
  spec.component = count;
  spec.min_row_luma_y = spec.luma_y = multiple[0] * mcu_row;
  spec.next_row_luma_y = spec.min_row_luma_y + multiple[0];
  spec.mcu_row_index = mcu_row;
  // Example with 2, 1 and 1 rows per MCU row: index 5 is MCU row 1, place 1; component 2 takes
  // place 0, so component 1 gets block row 1.
  for (std::uint32_t c = count; c-- > 0;) {
    if (place < multiple[c]) {
      spec.component = c;
      break;
    }
    place -= multiple[c];
  }
  if (spec.component == count) {
    spec.skip = spec.done = true;
    return spec;
  }
  const std::uint32_t c = spec.component;
  spec.curr_y = multiple[c] * mcu_row + place;
  spec.last_row_to_complete_mcu = c == 0 && place + 1 == multiple[0];
  if (spec.curr_y >= coded_block_rows[c]) {
    spec.skip = true;
    spec.done = true;
    // The entry is done only when every component but the last has its first row of this MCU row
    // at or past its coded rows.
    for (std::uint32_t j = 0; j + 1 < count; ++j) {
      if (mcu_row * multiple[j] < coded_block_rows[j]) spec.done = false;
    }
  }
  if (c == 0) spec.luma_y = spec.curr_y;
  return spec;
}

}  // namespace ostrel
