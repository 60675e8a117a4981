// Depth estimators: cheap models of candidate match finders' hash tables that,
// for every reference of a stream, measure how deep in its chain the source lay
// (the number of newer entries of the same hash). No chain is walked.
#pragma once

#include <cstdint>
#include <memory>

#include "brindlet/brindlet_input.h"
#include "brindlet/stream_parameters.h"

namespace brindlet {

class HashTableDepthEstimator {
 public:
  virtual ~HashTableDepthEstimator() = default;
  // Enters the positions of one token starting at the input's pos, as the policy says.
  virtual void update_hash(const AddPolicy& policy, const BrindletInput& input, std::uint32_t length) = 0;
  // Records the depth of a reference at pos; false: this finder cannot have made it.
  virtual bool match_depth(std::uint16_t dist, std::uint8_t len_minus_3, const BrindletInput& input) = 0;
  virtual std::uint32_t max_chain_found() const = 0;
  virtual bool very_far_matches_detected(std::uint32_t window_size) const = 0;
  virtual HashAlgorithm hash_algorithm() const = 0;
};

// Over the zlib rotating hash with this shift and mask (fixed variants for the
// common 5/32767 and 4/2047).
std::unique_ptr<HashTableDepthEstimator> new_zlib_depth_estimator(std::uint32_t shift, std::uint32_t mask,
                                                                   std::size_t positions = 65536);
std::unique_ptr<HashTableDepthEstimator> new_random_vector_depth_estimator(std::size_t positions = 65536);
std::unique_ptr<HashTableDepthEstimator> new_libdeflate4_fast_depth_estimator(std::size_t positions = 65536);
std::unique_ptr<HashTableDepthEstimator> new_zlibng_depth_estimator(std::size_t positions = 65536);
std::unique_ptr<HashTableDepthEstimator> new_crc32c_depth_estimator(std::size_t positions = 65536);
// libdeflate's chained finder: a 4-byte chain and a 3-byte head table.
std::unique_ptr<HashTableDepthEstimator> new_libdeflate_depth_estimator(std::size_t positions = 65536);
// miniz's fast levels: only the newest position of a hash.
std::unique_ptr<HashTableDepthEstimator> new_miniz_depth_estimator();

}  // namespace brindlet
