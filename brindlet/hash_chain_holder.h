// The emulated match finder of one stream: hash chains replayed position by
// position. The analysis and the re-creation make exactly the same calls in the
// same order, so every rule here is part of what stored records mean.
//
// Entries are 16-bit offsets (stream position - total_shift, 0 = none) in a head
// table by hash and a prev table by offset; every 32,256 positions both tables
// are shifted down by saturating subtraction.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "brindlet/brindlet_error.h"
#include "brindlet/brindlet_input.h"
#include "brindlet/deflate/deflate_token.h"
#include "brindlet/stream_parameters.h"

namespace brindlet {

inline constexpr std::uint32_t MAX_UPDATE_HASH_BATCH = 384;

struct MatchResult {
  enum Kind : std::uint8_t { Success, NoInput, NoMoreMatchesFound };
  Kind kind = NoMoreMatchesFound;
  DeflateTokenReference reference;  // Success only
  // Pads the result to one 64-bit word, which of() writes at once: a result
  // stored field by field and read back whole waits for every store.
  std::uint16_t unused = 0;

  static MatchResult of(Kind kind, std::uint32_t len = 3, std::uint32_t dist = 0) {
    const std::uint64_t word = kind | (std::uint64_t{(len - 3) & 0xFF} << 16) | (std::uint64_t{dist & 0xFFFF} << 32);
    MatchResult m;
    std::memcpy(static_cast<void*>(&m), &word, sizeof m);
    return m;
  }
  // "NoInput", "NoMoreMatchesFound" or "Success(DeflateTokenReference { ... })"
  std::string debug() const;
};
// of() lays the fields out as a little-endian word
static_assert(std::endian::native == std::endian::little && sizeof(MatchResult) == 8 &&
              offsetof(MatchResult, reference) == 2 && offsetof(DeflateTokenReference, dist) == 2);

class HashChainHolder {
 public:
  virtual ~HashChainHolder() = default;
  // Enters the positions of one token of `length` at the input's pos, as the
  // stream's add policy says.
  virtual void update_hash(std::uint32_t length, const BrindletInput& input) = 0;
  // The reference the emulated compressor finds at pos, longer than prev_len.
  // max_depth 0 does not limit the walk.
  virtual MatchResult match_token_0(std::uint32_t prev_len, std::uint32_t max_depth, const BrindletInput& input) = 0;
  // The same one byte further on, as if pos had been entered already.
  virtual MatchResult match_token_1(std::uint32_t prev_len, std::uint32_t max_depth, const BrindletInput& input) = 0;
  // How many matching chain entries lie up to and including the target (>= 1).
  virtual Result<std::uint32_t> calculate_hops(DeflateTokenReference target, const BrindletInput& input) = 0;
  // The distance of the hops-th chain entry matching at least len bytes.
  virtual Result<std::uint32_t> hop_match(std::uint32_t len, std::uint32_t hops, const BrindletInput& input) = 0;
  // Enters the positions before pos whose hash needed bytes of this piece.
  virtual void add_missing_previous_hash(const BrindletInput& input) = 0;
  virtual void verify_hash() {}
  virtual void checksum() {}
};

// When a long chain walk tries to move to a sparser chain (the match found is
// the same either way; only the speed differs): first after probe_first
// candidates, then each time after probe_growth times as many; a chain is taken
// when it has had gain times fewer entries. Tests set every value to 1, so
// that the sparse walk is tried at every candidate it may start from.
struct ChainSearchTuning {
  std::uint32_t probe_first = 8;
  std::uint32_t probe_growth = 4;
  std::uint32_t gain = 4;
};

// The holder for the parameters' hash algorithm (the no-op holder for NoHash).
// A window_bits above 15 is refused: it comes from a stored record.
Result<std::unique_ptr<HashChainHolder>> new_hash_chain_holder(const StreamParameters& parameters,
                                                               ChainSearchTuning tuning = {});

}  // namespace brindlet
