#include "brindlet/hash_chain_holder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "brindlet/add_policy.h"
#include "brindlet/hash_algorithm.h"

namespace brindlet {
namespace {

StreamParameters zlib_params(AddPolicy policy = {}) {
  StreamParameters p;
  p.window_bits = 15;
  p.nice_length = 258;
  p.add_policy = policy;
  p.hash_algorithm = {HashAlgorithm::Zlib, 32767, 5};
  return p;
}

std::unique_ptr<HashChainHolder> holder(const StreamParameters& p) {
  auto h = new_hash_chain_holder(p);
  EXPECT_TRUE(h.ok());
  return std::move(h).value();
}

// Random bytes over a wide alphabet (few accidental matches) with copies.
zub::Bytes mixed_text(std::size_t n, unsigned seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  zub::Bytes t;
  while (t.size() < n) {
    if (t.size() > 100 && rng() % 3 == 0) {
      const std::size_t from = t.size() - 1 - rng() % std::min<std::size_t>(t.size() - 1, 40000);
      const std::size_t len = 3 + rng() % 60;
      for (std::size_t i = 0; i < len; ++i) t.push_back(t[from + i]);
    } else {
      for (int i = rng() % 20; i >= 0; --i) t.push_back(static_cast<std::uint8_t>(rng() % alphabet));
    }
  }
  t.resize(n);
  return t;
}

TEST(HashChains, WindowAboveFifteenIsRefused) {
  StreamParameters p = zlib_params();
  p.window_bits = 16;
  const auto h = new_hash_chain_holder(p);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().exit_code(), ExitCode::InvalidParameter);
}

TEST(HashChains, FirstByteAndStartOfStream) {
  PlainText pt;
  pt.data = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'x'};
  for (const bool to_start : {false, true}) {
    StreamParameters p = zlib_params();
    p.matches_to_start_detected = to_start;
    auto h = holder(p);
    BrindletInput in(pt, 0);
    EXPECT_EQ(h->match_token_0(0, 0, in).kind, MatchResult::NoMoreMatchesFound);
    for (int i = 0; i < 3; ++i) {
      h->update_hash(1, in);
      in.advance(1);
    }
    const MatchResult m = h->match_token_0(0, 0, in);
    if (to_start) {
      ASSERT_EQ(m.kind, MatchResult::Success);
      EXPECT_EQ(m.reference, DeflateTokenReference(6, 3));
    } else {
      EXPECT_EQ(m.kind, MatchResult::NoMoreMatchesFound);
    }
    EXPECT_EQ(h->match_token_0(258, 0, in).kind, MatchResult::NoInput);
    in.advance(5);
    EXPECT_EQ(h->match_token_0(0, 0, in).kind, MatchResult::NoInput);  // two bytes left
  }
}

TEST(HashChains, RleOnlyFindsDistanceOne) {
  PlainText pt;
  pt.data.assign(600, 'z');
  StreamParameters p = zlib_params();
  p.strategy = Strategy::RleOnly;
  auto h = holder(p);
  BrindletInput in(pt, 0);
  for (int i = 0; i < 300; ++i) {
    if (i >= 2) {
      const MatchResult m = h->match_token_0(0, 0, in);
      ASSERT_EQ(m.kind, MatchResult::Success) << i;
      EXPECT_EQ(m.reference.dist, 1);
    }
    h->update_hash(1, in);
    in.advance(1);
  }
}

// With unlimited depth and far matches allowed, the search gives the longest
// match among the positions of the same hash within the window, the nearest of
// equals; across several reshifts. Hop counting inverts hop matching.
TEST(HashChains, SearchMatchesBruteForceAcrossReshifts) {
  PlainText pt;
  pt.data = mixed_text(140000, 1, 24);
  StreamParameters p = zlib_params();
  p.very_far_matches_detected = true;
  auto h = holder(p);
  const ZlibRotatingHashFixed<5, 32767> hash;
  BrindletInput in(pt, 0);
  std::size_t compared = 0;
  for (std::size_t pos = 0; pos + 3 <= pt.data.size(); ++pos) {
    if (pos % 131 == 7 && pos > 0) {
      const std::uint32_t max_len = static_cast<std::uint32_t>(std::min<std::size_t>(pt.data.size() - pos, 258));
      std::uint32_t best_len = 2, best_dist = 0;
      for (std::size_t d = 1; d <= std::min<std::size_t>(32768, pos - 1); ++d) {
        if (hash(&pt.data[pos - d]) != hash(&pt.data[pos])) continue;
        std::uint32_t l = 0;
        while (l < max_len && pt.data[pos - d + l] == pt.data[pos + l]) ++l;
        if (l > best_len) best_len = l, best_dist = static_cast<std::uint32_t>(d);
      }
      const MatchResult m = h->match_token_0(0, 0, in);
      if (best_dist == 0) {
        EXPECT_EQ(m.kind, MatchResult::NoMoreMatchesFound) << pos;
      } else {
        ASSERT_EQ(m.kind, MatchResult::Success) << pos;
        EXPECT_EQ(m.reference, DeflateTokenReference(best_len, best_dist)) << pos;
        const auto hops = h->calculate_hops(m.reference, in);
        ASSERT_TRUE(hops.ok()) << pos;
        EXPECT_EQ(*hops, 1u);
        // any other match of the same length further down the chain inverts too
        for (std::uint32_t d = best_dist + 1; d < std::min<std::size_t>(pos, 32768); d += 1 + d / 8) {
          if (std::equal(pt.data.begin() + pos - d, pt.data.begin() + pos - d + 3, pt.data.begin() + pos)) {
            const DeflateTokenReference r(3, d);
            const auto n = h->calculate_hops(r, in);
            if (!n.ok()) continue;  // not in the chain: another hash or beyond it
            const auto back = h->hop_match(3, *n, in);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(*back, d);
          }
        }
        ++compared;
      }
    }
    h->update_hash(1, in);
    in.advance(1);
  }
  EXPECT_GT(compared, 300u);
}

// Which positions a policy enters: plant a marker, look for it later.
TEST(HashChains, AddPoliciesEnterTheirPositions) {
  struct Case {
    AddPolicy policy;
    std::size_t token_at;   // a token of token_len starts here
    std::uint32_t token_len;
    std::size_t marker_at;  // where the marker sits
    bool entered;
  };
  const std::vector<Case> cases = {
      {{AddPolicy::AddFirstExcept4kBoundary, 0}, 0, 1, 4093, false},
      {{AddPolicy::AddFirstExcept4kBoundary, 0}, 0, 1, 4092, true},
      {{AddPolicy::AddFirstWith32KBoundary, 0}, 32500, 10, 32500, true},
      {{AddPolicy::AddFirstWith32KBoundary, 0}, 32500, 10, 32509, true},
      {{AddPolicy::AddFirstWith32KBoundary, 0}, 32500, 10, 32505, false},
      {{AddPolicy::AddFirstWith32KBoundary, 0}, 32507, 10, 32516, false},
      {{AddPolicy::AddFirst, 8}, 5000, 10, 5004, false},
      {{AddPolicy::AddFirst, 10}, 5000, 10, 5004, true},
      {{AddPolicy::AddFirstAndLast, 8}, 5000, 10, 5009, true},
      {{AddPolicy::AddFirstAndLast, 8}, 5000, 10, 5008, false},
  };
  for (const Case& c : cases) {
    PlainText pt;
    pt.data = mixed_text(36000, 2);
    for (auto& b : pt.data) b = static_cast<std::uint8_t>(b | 0x80);  // no marker byte inside
    const std::size_t again = c.marker_at + 700;
    for (std::size_t i = 0; i < 6; ++i) pt.data[c.marker_at + i] = pt.data[again + i] = static_cast<std::uint8_t>('A' + i);
    StreamParameters p = zlib_params(c.policy);
    p.very_far_matches_detected = true;
    auto h = holder(p);
    BrindletInput in(pt, 0);
    while (in.pos() < again) {
      const std::uint32_t len = in.pos() == c.token_at ? c.token_len : 1;
      h->update_hash(len, in);
      in.advance(len);
    }
    const MatchResult m = h->match_token_0(0, 0, in);
    const bool found = m.kind == MatchResult::Success && m.reference.dist == 700;
    EXPECT_EQ(found, c.entered) << c.policy.tag << " marker at " << c.marker_at;
  }
}

TEST(HashChains, EveryKindFindsAPlantedRepeat) {
  const HashAlgorithm kinds[] = {{HashAlgorithm::Zlib, 2047, 4},    {HashAlgorithm::Zlib, 32767, 5},
                                 {HashAlgorithm::Zlib, 8191, 7},    {HashAlgorithm::MiniZFast, 0, 0},
                                 {HashAlgorithm::Libdeflate4Fast, 0, 0}, {HashAlgorithm::Libdeflate4, 0, 0},
                                 {HashAlgorithm::ZlibNG, 0, 0},     {HashAlgorithm::RandomVector, 0, 0},
                                 {HashAlgorithm::Crc32c, 0, 0}};
  PlainText pt;
  pt.data = mixed_text(3000, 4);
  const std::size_t again = 2500;
  for (std::size_t i = 0; i < 20; ++i) pt.data[again + i] = pt.data[1000 + i];
  for (const HashAlgorithm& k : kinds) {
    StreamParameters p = zlib_params();
    p.hash_algorithm = k;
    auto h = holder(p);
    BrindletInput in(pt, 0);
    while (in.pos() < again) {
      h->update_hash(1, in);
      in.advance(1);
    }
    const MatchResult m = h->match_token_0(0, 0, in);
    ASSERT_EQ(m.kind, MatchResult::Success) << k.tag;
    EXPECT_GE(m.reference.len(), 20u) << k.tag;
    const auto hops = h->calculate_hops(m.reference, in);
    ASSERT_TRUE(hops.ok()) << k.tag;
    const auto d = h->hop_match(m.reference.len(), *hops, in);
    ASSERT_TRUE(d.ok()) << k.tag;
    EXPECT_EQ(*d, m.reference.dist) << k.tag;
  }
  // the fixed zlib variant and the general one agree
  StreamParameters a = zlib_params(), b = zlib_params();
  b.hash_algorithm = {HashAlgorithm::Zlib, 32767, 21};  // shift 21 acts as 5
  auto ha = holder(a), hb = holder(b);
  BrindletInput in(pt, 0);
  while (in.remaining() > 3) {
    EXPECT_EQ(ha->match_token_0(0, 16, in).debug(), hb->match_token_0(0, 16, in).debug());
    ha->update_hash(1, in);
    hb->update_hash(1, in);
    in.advance(1);
  }
}

// Text of common words, indentation and a few rare ones: long chains of common
// trigrams with long matches in them, as in source code and prose.
zub::Bytes word_text(std::size_t n, unsigned seed) {
  static const char* words[] = {"the ",    "    ",   "int ",   "return ", "static ", "const ", "(void)",
                                ";\n",     "{\n",     "}\n",    "buffer",  "->next", " = ",    "if (",
                                "while (", "struct ", "char *", "0x",      "size_t", "error", "stream "};
  std::mt19937 rng(seed);
  zub::Bytes t;
  while (t.size() < n) {
    if (rng() % 8 == 0) {
      for (int i = 0; i < 4; ++i) t.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
    } else {
      const char* w = words[rng() % std::size(words)];
      t.insert(t.end(), w, w + std::strlen(w));
    }
  }
  t.resize(n);
  return t;
}

// Runs of short patterns with a changed byte now and then: many close
// candidates of one chain, each matching for a while.
zub::Bytes periodic_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  zub::Bytes t;
  while (t.size() < n) {
    const std::size_t period = 1 + rng() % 12;
    std::uint8_t pattern[12];
    for (std::size_t i = 0; i < period; ++i) pattern[i] = static_cast<std::uint8_t>('a' + rng() % 4);
    for (std::size_t i = 0, len = 8 + rng() % 200; i < len; ++i) {
      t.push_back(rng() % 50 == 0 ? static_cast<std::uint8_t>('a' + rng() % 4) : pattern[i % period]);
    }
  }
  t.resize(n);
  return t;
}

// The searches at every depth and previous length give what a plain walk of the
// chain gives, counted as the rules count it: the candidates are the entered
// positions of the same hash, newest first (for the look-ahead search the
// position itself first when its hash equals), the first one held to the first
// distance limit and the rest to the other, each counting against the depth.
TEST(HashChains, SearchesFollowTheChainRulesAtEveryDepth) {
  struct Kind {
    HashAlgorithm algorithm;
    std::uint32_t width;
    std::function<std::uint32_t(const std::uint8_t*)> hash;
    bool head3;
  };
  const std::vector<Kind> kinds = {
      {{HashAlgorithm::Zlib, 32767, 5}, 3, ZlibRotatingHashFixed<5, 32767>{}, false},
      {{HashAlgorithm::Zlib, 2047, 4}, 3, ZlibRotatingHash{4, 2047}, false},
      {{HashAlgorithm::ZlibNG, 0, 0}, 4, ZlibNGHash{}, false},
      {{HashAlgorithm::Libdeflate4, 0, 0}, 4, LibdeflateHash4Fast{}, true},
  };
  const std::uint32_t depths[] = {0, 1, 8, 40, 200, 4096};
  const std::uint32_t prev_lens[] = {0, 3, 4, 6, 11, 30, 100};
  // as the predictor's holders search, and with the sparse walk tried at every
  // candidate it may start from
  const ChainSearchTuning tunings[] = {{}, {1, 1, 1}};
  for (const Kind& kind : kinds) {
    for (const unsigned seed : {1u, 2u, 3u}) {
     for (const ChainSearchTuning& tuning : tunings) {
      PlainText pt;
      pt.data = seed == 1 ? word_text(150000, 7) : seed == 2 ? mixed_text(150000, 8, 6) : periodic_text(150000, 9);
      // every position entered; whole tokens up to 199 bytes (longer ones
      // now and then, so that some positions are left out); first and last of
      // tokens above 202 bytes (none: again every position)
      StreamParameters p = zlib_params(seed == 1   ? AddPolicy{}
                                       : seed == 2 ? AddPolicy{AddPolicy::AddFirst, 199}
                                                   : AddPolicy{AddPolicy::AddFirstAndLast, 202});
      p.hash_algorithm = kind.algorithm;
      p.nice_length = seed == 1 ? 258 : seed == 2 ? 64 : 128;
      std::vector<bool> entered(pt.data.size(), false);
      auto made = new_hash_chain_holder(p, tuning);
      ASSERT_TRUE(made.ok());
      auto h = std::move(made).value();
      const std::uint8_t* t = pt.data.data();
      const std::size_t size = pt.data.size();
      std::mt19937 rng(seed);
      BrindletInput in(pt, 0);
      std::size_t compared = 0;
      while (in.remaining() > 300) {
        const std::size_t pos = in.pos();
        if (pos > 2 && rng() % 13 == 0) {
          for (const bool lookahead : {false, true}) {
            // the candidates of the plain walk, newest first: distance and common prefix
            const std::size_t at = pos + (lookahead ? 1 : 0);
            const std::uint32_t max_len = static_cast<std::uint32_t>(std::min<std::size_t>(size - at, 258));
            std::vector<std::pair<std::uint32_t, std::uint32_t>> cands;
            const auto prefix = [&](std::size_t from) {
              std::uint32_t l = 0;
              while (l < max_len && t[from + l] == t[at + l]) ++l;
              return l;
            };
            if (lookahead && kind.hash(t + pos) == kind.hash(t + at)) cands.push_back({1, prefix(pos)});
            if (kind.head3 && !lookahead) {
              const LibdeflateHash3 h3;
              for (std::size_t q = at; q-- > 0;) {
                if (entered[q] && h3(t + q) == h3(t + at)) {
                  cands.push_back({static_cast<std::uint32_t>(at - q), prefix(q)});
                  break;
                }
              }
            }
            for (std::size_t q = pos; q-- > 0 && at - q <= 32768;) {
              if (entered[q] && kind.hash(t + q) == kind.hash(t + at)) {
                cands.push_back({static_cast<std::uint32_t>(at - q), prefix(q)});
              }
            }
            const std::int64_t limit = static_cast<std::int64_t>(at) - 1;
            const std::int64_t first = std::min<std::int64_t>(32768 - 261, limit);
            const std::int64_t rest = std::min<std::int64_t>(32768 - 262, limit);
            for (const std::uint32_t prev_len : prev_lens) {
              if (max_len < std::max(prev_len + 1, kind.width)) continue;
              for (const std::uint32_t depth : depths) {
                std::uint32_t best = std::max<std::uint32_t>(prev_len, 2), best_dist = 0, count = 0;
                for (const auto& [d, l] : cands) {
                  if (d > (count == 0 ? first : rest)) break;
                  ++count;
                  if (l > best) {
                    best = l, best_dist = d;
                    if (l >= std::min(max_len, p.nice_length)) break;
                  }
                  if (count == depth) break;
                }
                const MatchResult m =
                    lookahead ? h->match_token_1(prev_len, depth, in) : h->match_token_0(prev_len, depth, in);
                const MatchResult want = best_dist == 0
                                             ? MatchResult{MatchResult::NoMoreMatchesFound, {}}
                                             : MatchResult{MatchResult::Success, DeflateTokenReference(best, best_dist)};
                ASSERT_EQ(m.debug(), want.debug()) << kind.algorithm.tag << " at " << pos << " lookahead " << lookahead
                                                   << " prev_len " << prev_len << " depth " << depth << " probe "
                                                   << tuning.probe_first;
                ++compared;
              }
            }
          }
        }
        // tokens of one and of many positions
        const std::uint32_t len = rng() % 4 == 0 ? 3 + rng() % 200 : 1;
        for_each_policy_batch(p.add_policy, static_cast<std::int64_t>(pos), len, [&](std::uint32_t first, std::uint32_t n) {
          for (std::uint32_t i = 0; i < n; ++i) entered[pos + first + i] = true;
        });
        h->update_hash(len, in);
        in.advance(len);
      }
      EXPECT_GT(compared, 20000u);
     }
    }
  }
}

TEST(HashChains, LookaheadSearchSeesThePositionItself) {
  PlainText pt;
  pt.data.assign(50, 'q');
  auto h = holder(zlib_params());
  BrindletInput in(pt, 0);
  h->update_hash(1, in);
  in.advance(1);
  // at 1: the lookahead position 2 matches position 1 at distance 1
  const MatchResult m = h->match_token_1(0, 0, in);
  ASSERT_EQ(m.kind, MatchResult::Success);
  EXPECT_EQ(m.reference.dist, 1);
  EXPECT_EQ(MatchResult{}.debug(), "NoMoreMatchesFound");
  EXPECT_EQ(m.debug(), "Success(DeflateTokenReference { len: 48, dist: 1 })");
}

// A stream fed in pieces that end in literals (positions whose hash runs past
// the piece, entered only once the next piece brings their bytes): the sparse
// walk, tried at every candidate, finds what the plain walk finds.
TEST(HashChains, SparseWalkStaysExactAcrossPieces) {
  const zub::Bytes text = word_text(230000, 11);
  const StreamParameters p = zlib_params(AddPolicy{AddPolicy::AddFirst, 258});
  auto sparse = new_hash_chain_holder(p, {1, 1, 1});
  auto plain = new_hash_chain_holder(p, {UINT32_MAX, 1, 1});
  ASSERT_TRUE(sparse.ok() && plain.ok());
  std::mt19937 rng(5);
  std::size_t compared = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.size(), start + 500 + rng() % 3000);
    PlainText pt;
    const std::size_t history = std::min<std::size_t>(start, 32768);
    pt.data.assign(text.begin() + static_cast<std::ptrdiff_t>(start - history), text.begin() + static_cast<std::ptrdiff_t>(end));
    pt.prefix_length = history;
    pt.pos_offset = start;
    BrindletInput in(pt, history);
    if (start != 0) {
      (*sparse)->add_missing_previous_hash(in);
      (*plain)->add_missing_previous_hash(in);
    }
    while (in.remaining() > 0) {
      if (in.remaining() > 3 && rng() % 2 == 0) {
        const std::uint32_t prev_len = rng() % 3 == 0 ? 0 : 3 + rng() % 20;
        const std::uint32_t depth = rng() % 2 == 0 ? 4096 : 32;
        for (const bool lookahead : {false, true}) {
          const auto search = [&](HashChainHolder& h) {
            return (lookahead ? h.match_token_1(prev_len, depth, in) : h.match_token_0(prev_len, depth, in)).debug();
          };
          ASSERT_EQ(search(**sparse), search(**plain)) << "at " << in.stream_pos() << " lookahead " << lookahead;
          ++compared;
        }
      }
      // literals over the last bytes of each piece, tokens elsewhere
      const std::uint32_t len = in.remaining() < 30 || rng() % 4 != 0 ? 1 : 3 + rng() % 20;
      (*sparse)->update_hash(len, in);
      (*plain)->update_hash(len, in);
      in.advance(len);
    }
    start = end;
  }
  EXPECT_GT(compared, 10000u);
}

}  // namespace
}  // namespace brindlet
