// The parameters of the compressor that wrote a DEFLATE stream, as the analysis
// estimates them and the re-creation replays them.
#pragma once

#include <cstdint>

namespace brindlet {

enum class Strategy : std::uint8_t { Default = 0, RleOnly = 1, HuffmanOnly = 2, Store = 3 };

// Which positions of a token enter the hash chains.
struct AddPolicy {
  enum Tag : std::uint8_t {
    AddAll = 0,
    AddFirst = 1,                  // all positions up to `limit` long, else the first
    AddFirstAndLast = 2,           // all up to `limit`, else the first and the last
    AddFirstExcept4kBoundary = 3,  // the first, unless it sits in the last 3 bytes of 4 KiB
    AddFirstWith32KBoundary = 4,   // the first, and the last near a 32 KiB boundary
  };
  Tag tag = AddAll;
  std::uint16_t limit = 0;  // AddFirst and AddFirstAndLast only
  bool operator==(const AddPolicy&) const = default;
};

struct MatchingType {
  enum Tag : std::uint8_t { Greedy = 0, Lazy = 1 };
  Tag tag = Greedy;
  std::uint16_t good_length = 0;  // Lazy only
  std::uint16_t max_lazy = 0;     // Lazy only
  bool operator==(const MatchingType&) const = default;
};

// The emulated compressor's hash function.
struct HashAlgorithm {
  enum Tag : std::uint8_t {
    NoHash = 0,
    Zlib = 1,  // with hash_mask and hash_shift
    MiniZFast = 2,
    Libdeflate4Fast = 3,
    Libdeflate4 = 4,
    ZlibNG = 5,
    RandomVector = 6,
    Crc32c = 7,
  };
  Tag tag = NoHash;
  std::uint16_t hash_mask = 0;   // Zlib only
  std::uint32_t hash_shift = 0;  // Zlib only
  bool operator==(const HashAlgorithm&) const = default;
};

struct StreamParameters {
  bool matches_to_start_detected = false;  // a reference reaches the stream's first byte
  bool very_far_matches_detected = false;  // references beyond the usual window limits
  std::uint32_t window_bits = 0;           // log2 of the window, at most 15
  Strategy strategy = Strategy::Default;
  std::uint32_t nice_length = 0;  // match length that ends the search
  AddPolicy add_policy;
  std::uint16_t max_token_count = 0;  // predicted tokens of every Huffman block
  bool zlib_compatible = false;       // switches the predictor's look-ahead rules
  std::uint32_t max_dist_3_matches = 0;
  MatchingType matching_type;
  std::uint32_t max_chain = 0;  // chain depth of the first match search
  std::uint32_t min_len = 0;    // smallest reference length, all ones for none
  HashAlgorithm hash_algorithm;
  std::uint8_t block_type_hint = 0;  // 0 no fixed, 1 some fixed, 2 all fixed, 3 all stored
  bool operator==(const StreamParameters&) const = default;
};

}  // namespace brindlet
