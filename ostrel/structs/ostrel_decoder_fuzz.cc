// libFuzzer: any bytes as the coded data of one partition of a fixed 4:2:0 image
// with two partitions; the decoder must fail cleanly or fill exactly its blocks.
#include <cstddef>
#include <cstdint>

#include "ostrel/structs/ostrel_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  if (size < 1) return 0;
  // 48 × 32 pixels: luma 6 × 4 blocks, chroma 3 × 2, two MCU rows
  std::vector<QuantizationTables> tables(3);
  for (auto& t : tables) {
    for (unsigned i = 0; i < 64; ++i) t.transposed_quantizers[i] = static_cast<std::uint16_t>(1 + (i * 7 + data[0]) % 40);
    t.noise_thresholds.fill(static_cast<std::uint8_t>(data[0] & 3));
  }
  TruncateComponents truncation;
  truncation.components_count = 3;
  truncation.mcu_columns = 3;
  truncation.mcu_rows = 2;
  truncation.component_limits[0] = {4, 24};
  truncation.component_limits[1] = {2, 6};
  truncation.component_limits[2] = {2, 6};
  const bool second = data[0] & 4;
  std::vector<BlockBasedImage> images = {BlockBasedImage::for_append(6, 4, second ? 12 : 0, 12),
                                         BlockBasedImage::for_append(3, 2, second ? 3 : 0, 3),
                                         BlockBasedImage::for_append(3, 2, second ? 3 : 0, 3)};
  SpanSource source(zub::ByteView(data + 1, size - 1));
  (void)ostrel_decode_row_range(tables, truncation, images, source, second ? 2 : 0, second ? 4 : 2, second,
                                data[0] & 8, data[0] & 16);
  return 0;
}
