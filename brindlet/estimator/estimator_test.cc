/*
 * Tests the estimators that infer a stream's settings from its tokens: the add policy from where
 * references' sources lie, each hash's depth model, and the whole zlib-level estimate over real
 * zlib output. Helpers build a token stream together with the text it decodes to. A test can then
 * state references by length and distance and read the expected depths off the positions. In the
 * depth tests, match_depth is asked at a position before update_hash enters it, and only then does
 * the input advance.
 */
#include <gtest/gtest.h>

#include "brindlet/estimator/comp_level_estimator.h"
#include "brindlet/estimator/depth_estimator.h"
#include "brindlet/stream_processor.h"
#include "brindlet/testing.h"

namespace brindlet {
namespace {

// Blocks from tokens over a text that the tokens produce.
struct Stream {
  std::vector<DeflateTokenBlock> blocks;
  PlainText text;
};

// Builds one last fixed-Huffman block; each reference's dist must not exceed the text produced so
// far.
Stream from_tokens(const std::vector<DeflateToken>& tokens) {
  Stream s;
  DeflateTokenBlock b;
  b.kind = DeflateBlockKind::FixedHuffman;
  b.last = true;
  b.tokens = tokens;
  for (const DeflateToken& t : tokens) {
    if (t.is_literal()) {
      s.text.data.push_back(t.literal_byte());
    } else {
      // Copying byte by byte lets a reference overlap its own output: ref(258, 50) after 100
      // literals repeats the 50 bytes at 50..99 over and over.
      for (std::uint32_t i = 0; i < t.ref().len(); ++i) s.text.data.push_back(s.text.data[s.text.data.size() - t.ref().dist]);
    }
  }
  s.blocks.push_back(std::move(b));
  return s;
}

std::vector<DeflateToken> literals(std::size_t n, std::uint8_t base = 0x80) {
  std::vector<DeflateToken> t;
  // Bytes are base + (i * 37) % 97. Since 97 is prime, the pattern repeats only every 97
  // positions; i = 0 gives 0x80 and i = 1 gives 0xA5.
  for (std::size_t i = 0; i < n; ++i) t.push_back(DeflateToken::literal(static_cast<std::uint8_t>(base + (i * 37) % 97)));
  return t;
}

DeflateToken ref(std::uint32_t len, std::uint32_t dist) { return DeflateToken::reference({len, dist}); }

TEST(AddPolicyEstimate, FromTheSourcesOfReferences) {
  struct Case {
    const char* name;
    std::vector<DeflateToken> tokens;
    AddPolicy expected;
  };
  std::vector<Case> cases;
  {
    auto t = literals(100);
    t.push_back(ref(5, 50));  // source: literals only
    // In these cases the second field of the expectation is the length of the longest reference
    // whose interior served as a source (10, 12), and 0 otherwise.
    cases.push_back({"literal sources", t, {AddPolicy::AddFirstExcept4kBoundary, 0}});
  }
  {
    auto t = literals(4094);
    t.push_back(ref(5, 50));  // starts at 4094 mod 4096
    cases.push_back({"start near 4 KiB", t, {AddPolicy::AddFirstExcept4kBoundary, 0}});
    cases.back().expected = {AddPolicy::AddFirstWith32KBoundary, 0};
  }
  {
    auto t = literals(100);
    t.push_back(ref(10, 50));  // positions 100..109
    t.push_back(ref(4, 8));    // at 110, source 102: interior of the length-10 reference
    cases.push_back({"interior source", t, {AddPolicy::AddFirst, 10}});
  }
  {
    auto t = literals(100);
    t.push_back(ref(40, 50));  // 100..139, last 139
    t.push_back(ref(12, 130));  // 140..151, from literals
    t.push_back(ref(3, 9));    // at 152, source 143: interior of the length-12 reference
    t.push_back(ref(3, 16));   // at 155, source 139: last position of the length-40 one
    cases.push_back({"last positions", t, {AddPolicy::AddFirstAndLast, 12}});
  }
  {
    auto t = literals(100);
    t.push_back(ref(258, 50));
    t.push_back(ref(5, 100));  // interior of a 258 reference
    cases.push_back({"everything", t, {AddPolicy::AddAll, 0}});
  }
  for (const Case& c : cases) {
    const Stream s = from_tokens(c.tokens);
    EXPECT_EQ(estimate_add_policy(s.blocks), c.expected) << c.name;
  }
  // An empty list of blocks gives the same policy as sources among literals only.
  EXPECT_EQ(estimate_add_policy({}), (AddPolicy{AddPolicy::AddFirstExcept4kBoundary, 0}));
}

// Enters every position of the text up to `until`.
void enter_all(HashTableDepthEstimator& e, const PlainText& t, std::size_t until) {
  BrindletInput in(t, 0);
  // Each position is entered alone, so every position below until is in its chain once and in
  // order.
  while (in.pos() < until) {
    e.update_hash({AddPolicy::AddAll, 0}, in, 1);
    in.advance(1);
  }
}

TEST(DepthEstimators, CountNewerEntriesOfTheBucket) {
  PlainText t;
  const std::string s = "abcXabcYabcZabcWabcV--------";
  t.data.assign(s.begin(), s.end());
  // "abc" lies at 0, 4, 8 and 12, all entered before the search at 16.
  auto e = new_zlib_depth_estimator(5, 32767);
  enter_all(*e, t, 16);
  BrindletInput at16(t, 16);
  EXPECT_TRUE(e->match_depth(16, 0, at16));  // source 0, three newer abc entries
  // max_chain_found keeps the largest depth so far, so the depth-0 match below leaves it at 3.
  EXPECT_EQ(e->max_chain_found(), 3u);
  EXPECT_TRUE(e->match_depth(4, 0, at16));  // the newest: depth 0
  EXPECT_EQ(e->max_chain_found(), 3u);
}

TEST(DepthEstimators, MinizHitsAndMisses) {
  struct Case {
    int hits, misses;
    std::uint32_t expected;
  };
  // With dist 1 the source is the newest position, entered just before; with dist 2 it is the one
  // before that, which miniz's table no longer holds. The cases show that 300 hits without misses
  // give 0 while 200 do not, and that one miss needs 600 hits.
  for (const Case c : {Case{300, 0, 0}, Case{600, 1, 0}, Case{300, 1, 0xFFFFFFFF}, Case{200, 0, 0xFFFFFFFF}}) {
    PlainText t;
    t.data.assign(2000, 'a');
    auto e = new_miniz_depth_estimator();
    BrindletInput in(t, 0);
    e->update_hash({AddPolicy::AddAll, 0}, in, 1);
    in.advance(1);
    for (int i = 0; i < c.hits + c.misses; ++i) {
      EXPECT_TRUE(e->match_depth(i < c.hits ? 1 : 2, 0, in));
      e->update_hash({AddPolicy::AddAll, 0}, in, 1);
      in.advance(1);
    }
    EXPECT_EQ(e->max_chain_found(), c.expected) << c.hits << "/" << c.misses;
  }
}

TEST(DepthEstimators, VeryFarMatchesAtTheWindowLimits) {
  struct Case {
    std::uint32_t dist;
    bool in_chain;
    bool very_far;
  };
  for (const Case c : {Case{32507, false, true}, Case{32506, false, false}, Case{32506, true, true}}) {
    PlainText t;
    t.data.assign(33000, 0xEE);
    const std::size_t q = 100, p = q + c.dist;
    // The filler 0xEE never forms "QRS", so only q, p and, with in_chain, q + 10 hash like the
    // source.
    for (std::size_t i = 0; i < 3; ++i) t.data[q + i] = t.data[p + i] = static_cast<std::uint8_t>('Q' + i);
    if (c.in_chain) {
      for (std::size_t i = 0; i < 3; ++i) t.data[q + 10 + i] = static_cast<std::uint8_t>('Q' + i);
    }
    auto e = new_zlib_depth_estimator(5, 32767);
    enter_all(*e, t, p);
    BrindletInput in(t, p);
    EXPECT_TRUE(e->match_depth(static_cast<std::uint16_t>(c.dist), 0, in));
    // The copy at q + 10 is newer than q, so the source lies one entry deep.
    EXPECT_EQ(e->max_chain_found(), c.in_chain ? 1u : 0u);
    // At depth 0, distance 32507 counts as very far and 32506 does not; one entry deeper, 32506
    // counts too.
    EXPECT_EQ(e->very_far_matches_detected(32768), c.very_far) << c.dist << " " << c.in_chain;
  }
}

// zlib's own streams: the estimation finds zlib's hash and the settings of
// the level that wrote them.
TEST(CompLevelEstimate, FindsZlibSettings) {
  struct Case {
    int level;
    MatchingType matching;
    std::uint32_t nice;
    std::uint32_t max_chain_at_most;
  };
  testing::TempDir d;
  // Raw deflate (wbits -15) with memLevel 8 and the default strategy. zlib's hash then has 15
  // bits, mask 32767 and shift (15 + 3 - 1) / 3 = 5, and its 16384-entry symbol buffer ends blocks
  // at 16383 tokens. The test needs /usr/bin/python3 and man pages on the host.
  const std::string script =
      "import glob,gzip,zlib,sys\n"
      "t=b''.join(gzip.open(p).read() for p in sorted(glob.glob('/usr/share/man/man1/*.gz'))[:30])[:150000]\n"
      "for l in (1,4,6,9):\n"
      "  c=zlib.compressobj(l,8,-15,8,0); open(sys.argv[1]+'/%d'%l,'wb').write(c.compress(t)+c.flush())\n";
  testing::write_file(d.path() + "/m.py", zub::as_bytes(script));
  ASSERT_EQ(testing::run("/usr/bin/python3 " + d.path() + "/m.py " + d.path()), 0);
  // Nice length and chain follow zlib's configuration table per level. The chain is only bounded
  // above, since the deepest match found can be shallower than the level's limit.
  for (const Case& c : {Case{1, {MatchingType::Greedy, 0, 0}, 8, 4}, Case{4, {MatchingType::Lazy, 4, 4}, 16, 16},
                        Case{6, {MatchingType::Lazy, 8, 16}, 128, 128}}) {
    const zub::Bytes raw = testing::read_file(d.path() + "/" + std::to_string(c.level));
    const auto parsed = testing::parse_stream(raw);
    ASSERT_TRUE(parsed.ok());
    const auto params = estimate_stream_parameters(parsed->blocks, parsed->plain_text);
    ASSERT_TRUE(params.ok()) << params.error().debug();
    EXPECT_EQ(params->hash_algorithm, (HashAlgorithm{HashAlgorithm::Zlib, 32767, 5})) << c.level;
    EXPECT_EQ(params->matching_type, c.matching) << c.level;
    EXPECT_EQ(params->nice_length, c.nice) << c.level;
    EXPECT_LE(params->max_chain, c.max_chain_at_most) << c.level;
    EXPECT_EQ(params->max_token_count, 16383) << c.level;
    EXPECT_EQ(params->window_bits, 15u) << c.level;
  }
}

TEST(CompLevelEstimate, NoCandidates) {
  // a 3-byte reference 4100 entries down its chain in every model
  std::vector<DeflateToken> t;
  // 16800 literals repeat "abcd"; the reference at 16800 with distance 16400, a multiple of 4,
  // copies the "abc" at 400.
  for (int i = 0; i < 4200 * 4; ++i) t.push_back(DeflateToken::literal(static_cast<std::uint8_t>("abcd"[i % 4])));
  t.push_back(ref(3, 16400));
  const Stream s = from_tokens(t);
  const auto r = estimate_brindlet_comp_level(15, 8, 3, s.blocks, s.text, {AddPolicy::AddAll, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::NoCompressionCandidates);
}

}  // namespace
}  // namespace brindlet
