/*
 * Infers the parameters under which a parsed stream's tokens can be replayed. estimate_add_policy
 * replays the tokens over a 32 KiB ring of per-position markers that record where earlier matches
 * started, continued and ended, and picks a policy from where the references' sources fall.
 * estimate_brindlet_comp_level then walks the same tokens with a set of depth estimators, feeds
 * them positions under that policy, drops each one that cannot explain a reference, and maps the
 * smallest worst-case chain among the survivors onto level rows for nice length, chain length and
 * matching type.
 */
#include "brindlet/estimator/comp_level_estimator.h"

#include <fmt/format.h>

#include <memory>

#include "brindlet/add_policy.h"
#include "brindlet/brindlet_input.h"
#include "brindlet/estimator/depth_estimator.h"

namespace brindlet {

AddPolicy estimate_add_policy(const std::vector<DeflateTokenBlock>& blocks) {
  if (blocks.empty()) return {AddPolicy::AddFirstExcept4kBoundary, 0};
  // Ring indexed by position mod 32768: 0 for a literal, a stored byte or a match's first
  // position, the match length for its interior positions, and length plus 0x8000 (0xC000 when
  // meets_32k_rule holds) for its last position. A length of 3 at p marks p+1 with 3 and p+2 with
  // 0x8003 or 0xC003.
  std::vector<std::uint16_t> marker(32768, 0);
  std::int64_t p = 0;
  bool starts_ok = true, plain_source = false;
  std::uint32_t max_any = 0, max_interior = 0;
  for (const DeflateTokenBlock& b : blocks) {
    if (b.kind == DeflateBlockKind::Stored) {
      for (std::size_t i = 0; i < b.uncompressed.size(); ++i) marker[(p + i) % 32768] = 0;
      p += static_cast<std::int64_t>(b.uncompressed.size());
      continue;
    }
    for (const DeflateToken& t : b.tokens) {
      if (t.is_literal()) {
        marker[p % 32768] = 0;
        ++p;
        continue;
      }
      const std::uint32_t len = t.ref().len(), dist = t.ref().dist;
      // Read before position p is marked, because a distance of 32768 names the same slot; the
      // double modulo keeps sources before the stream start in range, and their slots are still 0.
      const std::uint16_t k = marker[((p - dist) % 32768 + 32768) % 32768];
      // Any reference starting within the last three positions of a 4096-byte block clears
      // starts_ok.
      if (p % 4096 >= 4093) starts_ok = false;
      const std::uint32_t klen = k & 0xFFF;
      max_any = std::max(max_any, klen);
      if (!(k & 0x8000)) max_interior = std::max(max_interior, klen);
      // plain_source: some source lies inside an earlier match anywhere other than at a last
      // position meeting the 32k rule.
      if (klen != 0 && !(k & 0x4000)) plain_source = true;
      marker[p % 32768] = 0;
      for (std::uint32_t i = 1; i + 1 < len; ++i) marker[(p + i) % 32768] = static_cast<std::uint16_t>(len);
      marker[(p + len - 1) % 32768] = static_cast<std::uint16_t>((meets_32k_rule(p, len) ? 0xC000 : 0x8000) + len);
      p += len;
    }
  }
  // Tested in order: no source inside any match and no reference near a 4096 boundary; no source
  // but rule-meeting last positions; the longest match holding a source holds it at its last
  // position, max_interior being smaller; sources only inside matches shorter than 258, DEFLATE's
  // longest; otherwise AddAll.
  if (max_any == 0 && starts_ok) return {AddPolicy::AddFirstExcept4kBoundary, 0};
  if (!plain_source) return {AddPolicy::AddFirstWith32KBoundary, 0};
  if (max_interior < max_any) return {AddPolicy::AddFirstAndLast, static_cast<std::uint16_t>(max_interior)};
  if (max_any < 258) return {AddPolicy::AddFirst, static_cast<std::uint16_t>(max_any)};
  return {AddPolicy::AddAll, 0};
}

namespace {

struct LevelRow {
  std::uint32_t below;  // rows apply to m below this
  MatchingType matching;
  std::uint32_t nice;
};

// zlib's settings for levels 4 to 9 (positions added everywhere) and 1 to 3
constexpr LevelRow kLazyRows[] = {
    {16, {MatchingType::Lazy, 4, 4}, 16},      {32, {MatchingType::Lazy, 8, 16}, 32},
    {128, {MatchingType::Lazy, 8, 16}, 128},   {256, {MatchingType::Lazy, 8, 32}, 128},
    {1024, {MatchingType::Lazy, 32, 128}, 258}, {0xFFFFFFFF, {MatchingType::Lazy, 32, 258}, 258},
};
constexpr LevelRow kGreedyRows[] = {
    {4, {MatchingType::Greedy, 0, 0}, 8},
    {8, {MatchingType::Greedy, 0, 0}, 16},
    {32, {MatchingType::Greedy, 0, 0}, 32},
    {0xFFFFFFFF, {MatchingType::Greedy, 0, 0}, 258},
};

}  // namespace

Result<CompLevelInfo> estimate_brindlet_comp_level(std::uint32_t window_bits, std::uint32_t mem_level,
                                                   std::uint32_t min_len, const std::vector<DeflateTokenBlock>& blocks,
                                                   const PlainText& plain_text, const AddPolicy& add_policy) {
  std::vector<std::unique_ptr<HashTableDepthEstimator>> candidates;
  // every position the walk below can name lies in the plain text: the tables
  // need no more slots than it has bytes
  const std::size_t n = plain_text.pos_offset + plain_text.piece_length() + 1;
  if (min_len == 3) {
    candidates.push_back(new_miniz_depth_estimator());
    candidates.push_back(new_zlib_depth_estimator(5, 32767, n));
    candidates.push_back(new_zlib_depth_estimator(4, 2047, n));
    // zlib's hash parameters for this mem_level: mem_level 8 gives shift 17 / 3 = 5 and mask 32767
    // as the first candidate does, and mem_level 4 gives 4 and 2047 as the second does.
    candidates.push_back(new_zlib_depth_estimator((mem_level + 9) / 3, (128u << mem_level) - 1, n));
    candidates.push_back(new_libdeflate_depth_estimator(n));
    candidates.push_back(new_random_vector_depth_estimator(n));
  } else {
    candidates.push_back(new_libdeflate4_fast_depth_estimator(n));
    candidates.push_back(new_zlibng_depth_estimator(n));
    candidates.push_back(new_crc32c_depth_estimator(n));
  }
  BrindletInput in(plain_text, plain_text.prefix_length);
  auto step = [&](std::uint32_t length) {
    for (auto& c : candidates) c->update_hash(add_policy, in, length);
    in.advance(length);
  };
  for (const DeflateTokenBlock& b : blocks) {
    if (b.kind == DeflateBlockKind::Stored) {
      for (std::size_t i = 0; i < b.uncompressed.size(); ++i) {
        if (candidates.empty()) in.advance(1);
        else step(1);
      }
      continue;
    }
    for (const DeflateToken& t : b.tokens) {
      if (t.is_literal()) {
        if (candidates.empty()) in.advance(1);
        else step(1);
        continue;
      }
      const DeflateTokenReference r = t.ref();
      // Each reference is checked before its own positions are entered, so the tables hold only
      // earlier positions; candidates that cannot explain it are dropped.
      std::erase_if(candidates, [&](const std::unique_ptr<HashTableDepthEstimator>& c) {
        return !c->match_depth(r.dist, r.len_minus_3, in);
      });
      // With no candidates left the walk only advances, and the error is returned after the loop.
      if (candidates.empty()) in.advance(r.len());
      else step(r.len());
    }
  }
  if (candidates.empty()) return err_exit_code(ExitCode::NoCompressionCandidates, "no candidates found");
  const HashTableDepthEstimator* best = candidates.front().get();
  // The strict comparison keeps the earliest of equal candidates, so the order of the pushes above
  // settles ties.
  for (const auto& c : candidates) {
    if (c->max_chain_found() < best->max_chain_found()) best = c.get();
  }
  const std::uint32_t m = best->max_chain_found();
  // The hash-chain and libdeflate estimators drop out at depth 4096, so only the miniz one,
  // reporting 0xFFFFFFFF when its test fails, can exceed this.
  if (m > 4096) {
    return err_exit_code(ExitCode::NoCompressionCandidates, "no candidate found with reasonable chain length");
  }
  const bool add_all = add_policy.tag == AddPolicy::AddAll;
  const LevelRow* row = nullptr;
  if (add_all) {
    // The first row whose bound exceeds m; the last bound is 0xFFFFFFFF, so a row is always found.
    // m = 20 takes the row below 32, nice length 32 in either table.
    for (const LevelRow& r : kLazyRows) if (!row && m < r.below) row = &r;
  } else {
    for (const LevelRow& r : kGreedyRows) if (!row && m < r.below) row = &r;
  }
  CompLevelInfo info;
  info.hash_algorithm = best->hash_algorithm();
  info.nice_length = row->nice;
  // m counts steps past the chain's head, so a worst depth of 0 needs a chain length of 1.
  info.max_chain = m + 1;
  info.matching_type = row->matching;
  // The window is capped at 32 KiB: window_bits of 15 or more give 32768.
  info.very_far_matches_detected = best->very_far_matches_detected(std::uint32_t{1} << std::min(window_bits, 15u));
  return info;
}

}  // namespace brindlet
