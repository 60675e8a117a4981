// Choosing the parameters under which a stream's tokens are replayed: the add
// policy that explains the references' sources, then the candidate match finder
// that explains every reference with the shortest chain.
#pragma once

#include <cstdint>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "brindlet/deflate/deflate_token.h"
#include "brindlet/plain_text.h"
#include "brindlet/stream_parameters.h"

namespace brindlet {

struct CompLevelInfo {
  HashAlgorithm hash_algorithm;
  std::uint32_t nice_length = 0;
  std::uint32_t max_chain = 0;  // 1..4096
  MatchingType matching_type;
  bool very_far_matches_detected = false;
};

AddPolicy estimate_add_policy(const std::vector<DeflateTokenBlock>& blocks);

// The walk starts at the plain text's prefix_length (the stream's first byte).
// NoCompressionCandidates when no candidate explains the stream.
Result<CompLevelInfo> estimate_brindlet_comp_level(std::uint32_t window_bits, std::uint32_t mem_level,
                                                   std::uint32_t min_len, const std::vector<DeflateTokenBlock>& blocks,
                                                   const PlainText& plain_text, const AddPolicy& add_policy);

}  // namespace brindlet
