// The reconstruction record of a stream's first piece: its parameters and the
// correction coder's bytes. Every field is one value in a compact column layout,
// in declaration order, little-endian:
//
//   flag byte     matches_to_start_detected, very_far_matches_detected (bit 0)
//   packed u32    window_bits          header 04 + 1 byte, 02 + 2 bytes or 00 + 4 bytes;
//                                      odd headers (reader only) put a 4-byte base first
//   variant byte  strategy (& 3)
//   packed u32    nice_length
//   variant byte  add_policy (mod 6, < 5); AddFirst / AddFirstAndLast: u16 limit
//   u16           max_token_count
//   flag byte     zlib_compatible
//   packed u32    max_dist_3_matches
//   variant byte  matching_type (& 1); Lazy: u16 good_length, u16 max_lazy
//   packed u32    max_chain, min_len
//   variant byte  hash_algorithm (& 15, < 8); Zlib: u16 hash_mask, packed u32 hash_shift
//   variant byte  block_type_hint (& 3)
//   length        corrections: one byte below 255, else FF and a packed u64
//                 (06 + 1 byte, 04 + 2, 02 + 4, 00 + 8; odd: an 8-byte base first)
//   body          below 3 bytes as they are; else a header 2k (digits of kind k) or
//                 2k - 1 with a lo byte (digits of value - lo), then the digits packed
//                 8, 5, 4, 3, 2 or 1 per byte for kind 5..0.
//
// No version, length or checksum: the holding chunk stores the record's length.
#pragma once

#include "brindlet/brindlet_error.h"
#include "brindlet/stream_parameters.h"
#include "util/bytes.h"

namespace brindlet {

struct ReconstructionData {
  StreamParameters parameters;
  zub::Bytes corrections;  // the correction coder's output of the first piece

  bool operator==(const ReconstructionData&) const = default;

  // Appends the record; cannot fail.
  void encode(zub::Bytes& out) const;
  // Reads exactly one record from exactly these bytes; InvalidCompressedWrapper
  // (without a context line) for anything short, out of range or left over.
  static Result<ReconstructionData> read(zub::ByteView data);
};

}  // namespace brindlet
