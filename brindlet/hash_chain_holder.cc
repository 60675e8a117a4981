#include "brindlet/hash_chain_holder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindlet/add_policy.h"
#include "brindlet/hash_algorithm.h"

namespace brindlet {

std::string MatchResult::debug() const {
  switch (kind) {
    case Success: return "Success(" + reference.debug() + ")";
    case NoInput: return "NoInput";
    case NoMoreMatchesFound: return "NoMoreMatchesFound";
  }
  return "NoMoreMatchesFound";
}

namespace {

constexpr std::int64_t kReshiftAt = 65032;
constexpr std::uint32_t kReshift = 32256;

// The sparse search (besides ChainSearchTuning): at most kSparseTries chains
// are weighed, at most kSparseMaxSkip entries of the one taken may lie before
// the walk's position, and fewer than kSparseMinLeft candidates left are walked
// plainly.
constexpr std::uint32_t kSparseTries = 16;
constexpr std::uint32_t kSparseMaxSkip = 64;
constexpr std::uint32_t kSparseMinLeft = 16;

// to[i] = max(from[i] - kReshift, 0): a saturating subtraction, 8 at a time.
inline void shift_down(std::uint16_t* to, const std::uint16_t* from, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i by = _mm_set1_epi16(static_cast<short>(kReshift));
  for (const std::size_t n8 = n & ~std::size_t{7}; i < n8; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_subs_epu16(v, by));
  }
#endif
  for (; i < n; ++i) to[i] = from[i] > kReshift ? static_cast<std::uint16_t>(from[i] - kReshift) : 0;
}

// head is sized to the hash's range; prev grows with the offsets entered (a
// short stream never touches most of it), zero-filled as if it had been whole.
// A ranked table also numbers each chain: count[h] entries of hash h were
// entered so far and rank[o] is the number of the entry at offset o (mod 2^16),
// so the number of links between two entries of one chain is the difference of
// their ranks. Walks never read the ranks; only the sparse search does.
struct HashTable {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> prev;
  std::vector<std::uint16_t> rank;
  std::vector<std::uint32_t> count;

  explicit HashTable(std::uint32_t range = 0, bool ranked = false) : head(range, 0), count(ranked ? range : 0, 0) {}

  bool ranked() const { return !count.empty(); }
  // Makes room for offsets below end (at most 65,536).
  void reserve_offsets(std::size_t end) {
    if (end > prev.size()) {
      prev.resize(std::min<std::size_t>(65536, std::max(end, prev.size() * 2)), 0);
      if (ranked()) rank.resize(prev.size(), 0);
    }
  }
  void insert(std::uint32_t offset, std::uint32_t h) {
    prev[offset] = head[h];
    head[h] = static_cast<std::uint16_t>(offset);
  }
  void insert_ranked(std::uint32_t offset, std::uint32_t h) {
    insert(offset, h);
    rank[offset] = static_cast<std::uint16_t>(++count[h]);
  }
  void reshift() {
    reserve_offsets(65536);
    shift_down(head.data(), head.data(), head.size());
    // prev above 33,279 keeps its values: a link is written when its position is
    // entered, before any walk can read it
    shift_down(prev.data(), prev.data() + kReshift, 65536 - kReshift);
    if (ranked()) std::memmove(rank.data(), rank.data() + kReshift, (65536 - kReshift) * sizeof(std::uint16_t));
  }
};

inline std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

[[gnu::always_inline]] inline std::uint32_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max_len) {
  std::uint32_t n = 0;
#if defined(__SSE2__)
  // matches in pixel data often run to the full 258 bytes: 16 at a time
  while (n + 16 <= max_len) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
    const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu;
    if (differ != 0) return n + static_cast<std::uint32_t>(__builtin_ctz(differ));
    n += 16;
  }
#endif
  while (n + 8 <= max_len) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<std::uint32_t>(__builtin_ctzll(x ^ y) / 8);
    n += 8;
  }
  while (n < max_len && a[n] == b[n]) ++n;
  return n;
}

// Policies under which a stream may enter every position in order (all of a
// token up to a length limit), so that numbering its chains may pay.
bool may_enter_every_position(const AddPolicy& policy) {
  return policy.tag == AddPolicy::AddAll || policy.tag == AddPolicy::AddFirst ||
         policy.tag == AddPolicy::AddFirstAndLast;
}

bool is_hashable(const StreamParameters& p) {
  return p.strategy != Strategy::HuffmanOnly && p.strategy != Strategy::Store;
}

// One chain kind: a walked table over H and, for libdeflate's chained finder, a
// 3-byte table of which only the heads are read.
template <class H, bool kHead3>
class ChainHolder final : public HashChainHolder {
 public:
  ChainHolder(H hash, const StreamParameters& params, ChainSearchTuning tuning)
      : hash_(hash),
        params_(params),
        tuning_(tuning),
        window_size_(std::uint32_t{1} << params.window_bits),
        t4_(hash.range(), may_enter_every_position(params.add_policy)),
        t3_(kHead3 ? LibdeflateHash3{}.range() : 0) {}

  void update_hash(std::uint32_t length, const BrindletInput& in) override {
    const std::int64_t p = in.stream_pos();
    for_each_policy_batch(params_.add_policy, p, length, [&](std::uint32_t first, std::uint32_t count) {
      batch(in, in.pos() + first, p + first, count);
    });
  }

  void add_missing_previous_hash(const BrindletInput& in) override {
    const std::uint32_t back = H::kWidth - 1;
    const std::int64_t p = in.stream_pos();
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::int64_t>({back, p, static_cast<std::int64_t>(in.pos())}));
    if (n == 0) return;
    batch(in, in.pos() - n, p - n, n);
  }

  MatchResult match_token_0(std::uint32_t prev_len, std::uint32_t max_depth, const BrindletInput& in) override {
    return search(in, in.pos(), in.stream_pos(), prev_len, max_depth, false);
  }

  MatchResult match_token_1(std::uint32_t prev_len, std::uint32_t max_depth, const BrindletInput& in) override {
    if (in.remaining() < 1) return MatchResult::of(MatchResult::NoInput);
    return search(in, in.pos() + 1, in.stream_pos() + 1, prev_len, max_depth, true);
  }

  Result<std::uint32_t> calculate_hops(DeflateTokenReference target, const BrindletInput& in) override {
    const std::uint32_t len = target.len(), dist = target.dist;
    const std::uint32_t max_len = static_cast<std::uint32_t>(std::min<std::size_t>(in.remaining(), 258));
    if (max_len < len) return err_exit_code(ExitCode::InvalidDeflate, "max_len < target_reference.len()");
    const std::int64_t limit = std::min<std::int64_t>(window_size_, in.stream_pos());
    std::uint32_t count = 0, seen = 0;
    std::optional<std::uint32_t> found;
    walk(in, in.pos(), in.stream_pos(), max_len, kHead3, false, [&](std::int64_t d, bool from_head3) {
      if (d > limit || ++seen > 65535) return false;
      const bool matches = common_prefix(in.cur() - d, in.cur(), max_len) >= len;
      if (matches) ++count;
      if (d == dist) {
        if (matches) found = count;
        return false;
      }
      // the 3-byte head is not in distance order with the chain behind it
      return from_head3 || d < dist;
    });
    if (!found || *found == 0) return err_exit_code(ExitCode::MatchNotFound, "no match found");
    return *found;
  }

  Result<std::uint32_t> hop_match(std::uint32_t len, std::uint32_t hops, const BrindletInput& in) override {
    const std::uint32_t max_len = static_cast<std::uint32_t>(std::min<std::size_t>(in.remaining(), 258));
    if (max_len < len) return err_exit_code(ExitCode::RecompressFailed, "not enough data left to match");
    const std::int64_t limit = std::min<std::int64_t>(window_size_, in.stream_pos());
    const std::uint32_t need = std::max<std::uint32_t>(3, len);
    std::uint32_t count = 0;
    std::optional<std::uint32_t> found;
    walk(in, in.pos(), in.stream_pos(), max_len, kHead3, false, [&](std::int64_t d, bool) {
      if (d > limit) return false;
      if (common_prefix(in.cur() - d, in.cur(), max_len) >= need && ++count == hops) {
        found = static_cast<std::uint32_t>(d);
        return false;
      }
      return true;
    });
    if (!found) return err_exit_code(ExitCode::RecompressFailed, "no match found");
    return *found;
  }

 private:
  // Enters count positions from stream position p (buffer index pos); positions
  // whose hash would read past the text are skipped.
  void batch(const BrindletInput& in, std::size_t pos, std::int64_t p, std::uint32_t count) {
    if (count == 0 || count > MAX_UPDATE_HASH_BATCH) return;
    if (p - total_shift_ >= kReshiftAt) {
      t4_.reshift();
      if constexpr (kHead3) t3_.reshift();
      total_shift_ += kReshift;
    }
    const std::int64_t o = p - total_shift_;
    if (o < 0 || o + count > 65536) return;  // cannot happen: the reshift keeps batches in range
    const std::size_t n = in.size() - std::min(pos, in.size());
    const std::uint8_t* at = in.data() + pos;
    const std::size_t k4 = std::min<std::size_t>(count, n >= H::kWidth ? n - (H::kWidth - 1) : 0);
    t4_.reserve_offsets(static_cast<std::size_t>(o) + k4);
    // a batch that enters nothing (the text ends within its hash width) leaves
    // the entered positions as they were: a piece that ends in literals
    if (k4 != 0 && p != entered_to_) contiguous_ = false;
    if (contiguous_ && t4_.ranked()) {
      for (std::size_t i = 0; i < k4; ++i) t4_.insert_ranked(static_cast<std::uint32_t>(o + i), hash_(at + i));
    } else {
      contiguous_ = false;
      for (std::size_t i = 0; i < k4; ++i) t4_.insert(static_cast<std::uint32_t>(o + i), hash_(at + i));
    }
    if (k4 != 0) entered_to_ = p + static_cast<std::int64_t>(k4);
    if constexpr (kHead3) {
      const std::size_t k3 = std::min<std::size_t>(count, n >= 3 ? n - 2 : 0);
      t3_.reserve_offsets(static_cast<std::size_t>(o) + k3);
      for (std::size_t i = 0; i < k3; ++i) t3_.insert(static_cast<std::uint32_t>(o + i), hash3_(at + i));
    }
  }

  // Calls visit(distance, from_head3) for the candidates of the search position:
  // the position before it when lookahead and its hash equals (distance 1), the
  // 3-byte head when asked, then the chain from its head; stops when visit says.
  template <class Visit>
  void walk(const BrindletInput& in, std::size_t spos, std::int64_t p, std::uint32_t max_len, bool use_head3,
            bool lookahead, Visit visit) {
    (void)max_len;
    const std::uint8_t* cur = in.data() + spos;
    const std::int64_t cur_off = p - total_shift_;
    const auto max_dist = static_cast<std::int64_t>(spos);
    if (lookahead && hash_(cur - 1) == hash_(cur)) {
      if (!visit(1, false)) return;
    }
    if constexpr (kHead3) {
      if (use_head3) {
        const std::uint16_t e = t3_.head[hash3_(cur)];
        if (e != 0) {
          const std::int64_t d = cur_off - e;
          if (d >= 1 && d <= max_dist && !visit(d, true)) return;
        }
      }
    }
    std::uint32_t e = t4_.head[hash_(cur)];
    while (e != 0) {
      const std::int64_t d = cur_off - e;
      if (d < 1 || d > max_dist) return;
      if (!visit(d, false)) return;
      const std::uint32_t next = t4_.prev[e];
      if (next >= e) return;  // links point to older entries only
      e = next;
    }
  }

  MatchResult search(const BrindletInput& in, std::size_t spos, std::int64_t p, std::uint32_t prev_len,
                     std::uint32_t max_depth, bool lookahead) {
    const std::size_t remaining = in.size() - spos;
    const std::uint32_t max_len = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, 258));
    if (max_len < std::max(prev_len + 1, H::kWidth)) return MatchResult::of(MatchResult::NoInput);
    if (!params_.very_far_matches_detected && !is_hashable(params_)) return MatchResult::of(MatchResult::NoMoreMatchesFound);
    const std::int64_t limit = params_.matches_to_start_detected ? p : p - 1;
    std::int64_t first, rest;
    if (params_.very_far_matches_detected) {
      first = rest = std::min<std::int64_t>(window_size_, limit);
    } else if (params_.strategy == Strategy::RleOnly) {
      first = rest = 1;
    } else {
      first = std::min<std::int64_t>(static_cast<std::int64_t>(window_size_) - 261, limit);
      rest = std::min<std::int64_t>(static_cast<std::int64_t>(window_size_) - 262, limit);
    }
    const std::uint32_t nice = std::min(max_len, params_.nice_length);
    const std::uint8_t* cur = in.data() + spos;
    const std::int64_t cur_off = p - total_shift_;
    const auto max_dist = static_cast<std::int64_t>(spos);
    std::uint32_t best = std::max<std::uint32_t>(prev_len, 2);
    const std::uint32_t chk = prev_len == 0 ? 0 : prev_len - 1;
    bool found = false;
    std::uint32_t best_dist = 0;
    std::uint32_t depth = max_depth;
    // Until a match is found a candidate must agree at chk and chk + 1; after
    // that, on the 4 bytes that end one past the best length.
    const std::uint16_t want2 = load_u16(cur + chk);
    std::uint32_t want4 = 0;
    // Counts one candidate against max_depth (0 never stops); true ends the walk.
    const auto spent = [&]() __attribute__((always_inline)) { return depth != 0 && --depth == 0; };
    // Weighs a candidate at distance d already within its limit; true ends the
    // walk (nice length reached).
    const auto weigh = [&](std::int64_t d) __attribute__((always_inline)) {
      const std::uint8_t* cand = cur - d;
      if (found ? load_u32(cand + best - 3) == want4 : load_u16(cand + chk) == want2) {
        const std::uint32_t l = common_prefix(cand, cur, max_len);
        if (l > best) {
          found = true;
          best = l;
          best_dist = static_cast<std::uint32_t>(d);
          if (l >= nice) return true;
          want4 = load_u32(cur + best - 3);
        }
      }
      return false;
    };
    [&] {
      // The first candidate is held to the first limit, every later one to
      // the rest limit.
      bool first_done = false;
      const auto before_chain = [&](std::int64_t d) __attribute__((always_inline)) {
        if (d > (first_done ? rest : first)) return true;
        first_done = true;
        return weigh(d) || spent();
      };
      if (lookahead && hash_(cur - 1) == hash_(cur) && before_chain(1)) return;
      if constexpr (kHead3) {
        if (!lookahead) {
          const std::uint16_t e = t3_.head[hash3_(cur)];
          if (e != 0) {
            const std::int64_t d = cur_off - e;
            if (d >= 1 && d <= max_dist && before_chain(d)) return;
          }
        }
      }
      const std::uint16_t* prev = t4_.prev.data();
      std::uint32_t e = t4_.head[hash_(cur)];
      if (e == 0) return;
      if (!first_done) {
        const std::int64_t d = cur_off - e;
        if (d < 1 || d > max_dist) return;
        const std::uint32_t next = prev[e];
        if (before_chain(d) || next >= e) return;
        e = next;
      }
      // Every stop of the chain walk in one bound: distances 1..lim.
      const auto lim = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(max_dist, rest)));
      const std::uint8_t* base = cur - cur_off;  // candidate bytes of entry e at base + e
      // Without a match yet: the two check bytes. The loops keep their state
      // in locals so that the walk stays in registers.
      std::uint32_t left = depth;
      // Every few candidates the walk may move to a sparser chain.
      std::uint32_t hops = 0, probe_at = tuning_.probe_first;
      const std::int64_t floor = cur_off - 1 - static_cast<std::int64_t>(lim);
      while (!found) {
        if (e == 0) return;
        const std::int64_t d = cur_off - e;
        if (static_cast<std::uint64_t>(d - 1) >= lim) return;
        if (++hops >= probe_at) [[unlikely]] {
          if (sparse_walk(cur, cur_off, floor, max_len, nice, e, left, best, best_dist, found)) return;
          probe_at = hops * tuning_.probe_growth + 1;
        }
        const std::uint32_t next = prev[e];
        if (load_u16(base + e + chk) == want2) {
          const std::uint32_t l = common_prefix(base + e, cur, max_len);
          if (l > best) {
            found = true;
            best = l;
            best_dist = static_cast<std::uint32_t>(d);
            if (l >= nice) return;
            want4 = load_u32(cur + best - 3);
          }
        }
        if ((left != 0 && --left == 0) || next >= e) return;
        e = next;
      }
      // With a match: the four bytes that end one past its length.
      std::uint32_t b = best, w4 = want4, bd = best_dist;
      const std::uint8_t* probe = base + b - 3;
      while (e != 0) {
        const std::int64_t d = cur_off - e;
        if (static_cast<std::uint64_t>(d - 1) >= lim) break;
        if (++hops >= probe_at) [[unlikely]] {
          if (sparse_walk(cur, cur_off, floor, max_len, nice, e, left, b, bd, found)) break;
          probe_at = hops * tuning_.probe_growth + 1;
        }
        const std::uint32_t next = prev[e];
        if (load_u32(probe + e) == w4) {
          const std::uint32_t l = common_prefix(base + e, cur, max_len);
          if (l > b) {
            b = l;
            bd = static_cast<std::uint32_t>(d);
            if (l >= nice) break;
            w4 = load_u32(cur + b - 3);
            probe = base + b - 3;
          }
        }
        if ((left != 0 && --left == 0) || next >= e) break;
        e = next;
      }
      best = b;
      best_dist = bd;
    }();
    if (!found) return MatchResult::of(MatchResult::NoMoreMatchesFound);
    return MatchResult::of(MatchResult::Success, best, best_dist);
  }

  // The rest of a chain walk from entry e (not yet weighed) by way of a sparser
  // chain. A candidate can only beat length b if its bytes k .. k + width - 1
  // equal those of the current position (k + width - 1 <= b), so it lies k
  // bytes before an entry of the chain of hash(cur + k); that chain is walked
  // instead, and how deep a candidate lies in the walked chain follows from the
  // ranks. Gives exactly the plain walk's match; false (nothing changed) when no
  // chain is sparse enough to pay. Only with every position entered in order
  // (then no link is skipped and nothing beyond the distance limit is reshifted
  // away), so every candidate that matches is in the walked chain.
  bool sparse_walk(const std::uint8_t* cur, std::int64_t cur_off, std::int64_t floor, std::uint32_t max_len,
                   std::uint32_t nice, std::uint32_t e, std::uint32_t left, std::uint32_t& b,
                   std::uint32_t& bd, bool& found) {
    if (!contiguous_ || !t4_.ranked() || b < H::kWidth || (left != 0 && left < kSparseMinLeft)) return false;
    const std::uint32_t kmax = b + 1 - H::kWidth;
    const std::uint32_t* count = t4_.count.data();
    const std::uint32_t c0 = count[hash_(cur)];
    std::uint32_t k = 0, hk = 0, ck = c0 / std::max<std::uint32_t>(1, tuning_.gain);
    const std::uint32_t step = (kmax + kSparseTries - 1) / kSparseTries;
    for (std::uint32_t j = kmax;;) {
      const std::uint32_t h = hash_(cur + j);
      if (count[h] < ck) k = j, hk = h, ck = count[h];
      if (j <= step) break;
      j -= step;
    }
    if (k == 0) return false;
    // a candidate c (e itself included) is behind the entry c + k of the sparse
    // chain only once that position has been entered
    const std::int64_t entered_off = entered_to_ - total_shift_;
    if (static_cast<std::int64_t>(e) + k >= entered_off) return false;
    const std::uint16_t* prev = t4_.prev.data();
    const std::uint16_t* rank = t4_.rank.data();
    std::uint32_t q = t4_.head[hk];
    for (std::uint32_t skipped = 0; q != 0 && static_cast<std::int64_t>(q) - k > e; ++skipped) {
      const std::uint32_t next = prev[q];
      if (skipped == kSparseMaxSkip || next >= q) return false;
      q = next;
    }
    const std::uint8_t* base = cur - cur_off;
    std::uint32_t r = rank[e];  // the candidate at rank r is weighed first (depth 1)
    std::uint32_t w4 = load_u32(cur + b - 3);
    const std::uint8_t* probe = base + b - 3;
    while (q != 0) {
      const std::int64_t c = static_cast<std::int64_t>(q) - k;
      if (c <= floor) break;
      const std::uint32_t next = prev[q];
      if (load_u32(probe + c) == w4) {
        const std::uint32_t l = common_prefix(base + c, cur, max_len);
        if (l > b) {
          const std::uint32_t depth = static_cast<std::uint16_t>(r - rank[c]) + 1u;
          if (left != 0 && depth > left) break;
          found = true;
          b = l;
          bd = static_cast<std::uint32_t>(cur_off - c);
          if (l >= nice) break;
          if (left != 0 && (left -= depth) == 0) break;
          r = rank[c] - 1u;
          w4 = load_u32(cur + b - 3);
          probe = base + b - 3;
        }
      }
      if (next >= q) break;
      q = next;
    }
    return true;
  }

  H hash_;
  LibdeflateHash3 hash3_;
  StreamParameters params_;
  ChainSearchTuning tuning_;
  std::uint32_t window_size_;
  std::int64_t total_shift_ = -8;
  // Every stream position below entered_to_ is in the chains, entered once and
  // in order, while contiguous_ holds; only then may the sparse search run.
  std::int64_t entered_to_ = 0;
  bool contiguous_ = true;
  HashTable t4_;
  HashTable t3_;
};

class NoHashHolder final : public HashChainHolder {
 public:
  void update_hash(std::uint32_t, const BrindletInput&) override {}
  MatchResult match_token_0(std::uint32_t, std::uint32_t, const BrindletInput&) override {
    return MatchResult::of(MatchResult::NoMoreMatchesFound);
  }
  MatchResult match_token_1(std::uint32_t, std::uint32_t, const BrindletInput&) override {
    return MatchResult::of(MatchResult::NoMoreMatchesFound);
  }
  Result<std::uint32_t> calculate_hops(DeflateTokenReference, const BrindletInput&) override {
    return err_exit_code(ExitCode::MatchNotFound, "no match found");
  }
  Result<std::uint32_t> hop_match(std::uint32_t, std::uint32_t, const BrindletInput&) override {
    return err_exit_code(ExitCode::RecompressFailed, "no match found");
  }
  void add_missing_previous_hash(const BrindletInput&) override {}
};

template <class H, bool kHead3 = false>
std::unique_ptr<HashChainHolder> make(H h, const StreamParameters& p, ChainSearchTuning t) {
  return std::make_unique<ChainHolder<H, kHead3>>(h, p, t);
}

}  // namespace

Result<std::unique_ptr<HashChainHolder>> new_hash_chain_holder(const StreamParameters& p, ChainSearchTuning t) {
  if (p.window_bits > 15) {
    return err_exit_code(ExitCode::InvalidParameter, fmt::format("window_bits {} above 15", p.window_bits));
  }
  switch (p.hash_algorithm.tag) {
    case HashAlgorithm::NoHash: return std::unique_ptr<HashChainHolder>(std::make_unique<NoHashHolder>());
    case HashAlgorithm::Zlib:
      if (p.hash_algorithm.hash_mask == 32767 && p.hash_algorithm.hash_shift == 5) {
        return make(ZlibRotatingHashFixed<5, 32767>{}, p, t);
      }
      return make(ZlibRotatingHash{p.hash_algorithm.hash_shift, p.hash_algorithm.hash_mask}, p, t);
    case HashAlgorithm::MiniZFast: return make(MiniZHash{}, p, t);
    case HashAlgorithm::Libdeflate4Fast: return make(LibdeflateHash4Fast{}, p, t);
    case HashAlgorithm::Libdeflate4: return make<LibdeflateHash4Fast, true>(LibdeflateHash4Fast{}, p, t);
    case HashAlgorithm::ZlibNG: return make(ZlibNGHash{}, p, t);
    case HashAlgorithm::RandomVector: return make(RandomVectorHash{}, p, t);
    case HashAlgorithm::Crc32c: return make(Crc32cHash{}, p, t);
  }
  return err_exit_code(ExitCode::InvalidParameter, "unknown hash algorithm");
}

}  // namespace brindlet
