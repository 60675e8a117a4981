// The positions an add policy enters for one token, as batches of consecutive
// positions (offsets from the token's start).
#pragma once

#include <cstdint>

#include "brindlet/stream_parameters.h"

namespace brindlet {

// Calls batch(first_offset, count) for each batch, in order; p is the token's
// stream position and length its length (1 for a literal or a stored byte).
template <class Batch>
void for_each_policy_batch(const AddPolicy& policy, std::int64_t p, std::uint32_t length, Batch batch) {
  switch (policy.tag) {
    case AddPolicy::AddAll:
      batch(0u, length);
      break;
    case AddPolicy::AddFirst:
      batch(0u, length <= policy.limit ? length : 1u);
      break;
    case AddPolicy::AddFirstAndLast:
      if (length <= policy.limit) {
        batch(0u, length);
      } else {
        batch(0u, 1u);
        batch(length - 1, 1u);
      }
      break;
    case AddPolicy::AddFirstExcept4kBoundary:
      if (p % 4096 < 4093) batch(0u, 1u);
      break;
    case AddPolicy::AddFirstWith32KBoundary:
      batch(0u, 1u);
      if (length > 1 && p % 32768 < 32507 && (((p + length) % 32768) & ~std::int64_t{1}) >= 32506) {
        batch(length - 1, 1u);
      }
      break;
  }
}

// Whether the last position of a reference of length len at p falls under the
// 32 KiB rule of AddFirstWith32KBoundary.
inline bool meets_32k_rule(std::int64_t p, std::uint32_t len) {
  return p % 32768 < 32507 && (((p + len) % 32768) & ~std::int64_t{1}) >= 32506;
}

}  // namespace brindlet
