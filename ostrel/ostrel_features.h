// The limits and switches the archiver hands to the JPEG component in both
// directions. The archiver uses the defaults below and nothing changes them; the
// decoder may take the two model switches from the stream it reads.
#pragma once

#include <cstdint>

namespace ostrel {

struct OstrelFeatures {
  // A frame wider or taller than this is refused ("image dimensions larger than {}x{}").
  std::uint32_t max_jpeg_width = 4096;
  std::uint32_t max_jpeg_height = 4096;
  // Cap on encoder partitions (together with 16) and on the decoder's worker jobs.
  std::uint32_t max_threads = 1;
  // Largest JPEG the encoder takes and largest compressed header the decoder accepts.
  std::uint32_t max_jpeg_file_size = 64 * 1024 * 1024;
  bool accept_progressive = true;
  // A quantization table holding a zero is refused ("DQT has zero value").
  bool reject_zero_dqt = true;
  // First model switch: a block's edge pixels left for its right and lower
  // neighbours are extrapolated in 16-bit wrapping arithmetic.
  bool wrap16_shared_edges = true;
  // Second model switch: the same for the edges compared with the upper and left
  // neighbours in the DC prediction.
  bool wrap16_dc_edges = true;
  // Skip, rather than refuse, Huffman codes that run out of room in the tree.
  bool tolerate_bad_huffman_tables = false;
  // Drop the bytes after the end-of-image marker (and require that marker).
  bool ignore_trailing_data = false;
};

}  // namespace ostrel
