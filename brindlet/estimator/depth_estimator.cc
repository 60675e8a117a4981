/*
 * Measures, for each candidate hash scheme, how far down its hash chain each DEFLATE reference's
 * source lies, so the caller can keep only the schemes that explain every reference. update_hash
 * enters the positions the add policy picks, and match_depth, called before each reference, both
 * records the worst depth and says whether the scheme stays in the running. Chains are not stored:
 * each entered position gets a running per-bucket count kept by its low 16 bits, and a depth is
 * the difference between the head's count and the source's. The miniz estimator instead tallies
 * whether the bucket's latest position gives the reference's distance.
 */
#include "brindlet/estimator/depth_estimator.h"

#include <algorithm>
#include <vector>

#include "brindlet/add_policy.h"
#include "brindlet/hash_algorithm.h"

namespace brindlet {

namespace {

// A table of hash width w takes a position only when w + 1 bytes remain from
// it; a batch enters only when its last position does.
template <class Enter>
void enter_batches(const AddPolicy& policy, const BrindletInput& in, std::uint32_t length, std::uint32_t width,
                   Enter enter) {
  const std::int64_t p = in.stream_pos();
  for_each_policy_batch(policy, p, length, [&](std::uint32_t first, std::uint32_t count) {
    // Index of the batch's last position in the input's data. With width 3 and 100 bytes, a last
    // index of 96 leaves 4 bytes and the batch enters, 97 leaves 3 and the whole batch is skipped.
    const std::size_t last = in.pos() + first + count - 1;
    if (last >= in.size() || in.size() - last < width + 1) return;
    for (std::uint32_t i = 0; i < count; ++i) enter(in.data() + in.pos() + first + i, p + first + i);
  });
}

// Entries by 16-bit position: a stream of n positions needs min(n, 65,536).
std::size_t slots(std::size_t positions) { return std::min<std::size_t>(std::max<std::size_t>(positions, 1), 65536); }

template <class H>
class DepthEstimatorImpl final : public HashTableDepthEstimator {
 public:
  DepthEstimatorImpl(H hash, HashAlgorithm algorithm, std::size_t positions)
      : hash_(hash), algorithm_(algorithm), head_(hash.range(), 0), chain_depth_(positions, 0) {}

  void update_hash(const AddPolicy& policy, const BrindletInput& in, std::uint32_t length) override {
    enter_batches(policy, in, length, H::kWidth, [&](const std::uint8_t* at, std::int64_t q) {
      const std::uint32_t h = hash_(at);
      const auto slot = static_cast<std::uint16_t>(q);
      // Each entered position gets one more than the bucket's current head, so counts rise by one
      // per entry along a chain; every bucket's head starts at slot 0.
      chain_depth_[slot] = chain_depth_[head_[h]] + 1;
      head_[h] = slot;
    });
  }

  bool match_depth(std::uint16_t dist, std::uint8_t, const BrindletInput& in) override {
    // A reference with fewer than kWidth bytes left cannot be hashed, and the false return drops
    // the candidate.
    if (in.remaining() < H::kWidth) return false;
    const std::uint32_t h = hash_(in.cur());
    const auto s = static_cast<std::uint16_t>(in.stream_pos() - dist);
    // Depth is the number of chain steps from the head back to the source: entries counted 5, 6
    // and 7 with the head at 7 give depth 1 for the source counted 6, and 0 for the head itself.
    const std::uint32_t depth = chain_depth_[head_[h]] - chain_depth_[s];
    max_chain_found_ = std::max(max_chain_found_, depth);
    // Distances of sources at the head and deeper in the chain are kept apart, because
    // very_far_matches_detected tests them against slightly different bounds.
    if (depth == 0) max_dist_at_head_ = std::max<std::uint32_t>(max_dist_at_head_, dist);
    else max_dist_in_chain_ = std::max<std::uint32_t>(max_dist_in_chain_, dist);
    return depth < 4096;
  }

  std::uint32_t max_chain_found() const override { return max_chain_found_; }
  bool very_far_matches_detected(std::uint32_t w) const override {
    // With w = 32768 the bound is 32506: a head distance above it, or a chain distance at or above
    // it, counts as very far.
    return static_cast<std::int64_t>(max_dist_at_head_) > static_cast<std::int64_t>(w) - 262 ||
           static_cast<std::int64_t>(max_dist_in_chain_) >= static_cast<std::int64_t>(w) - 262;
  }
  HashAlgorithm hash_algorithm() const override { return algorithm_; }

 private:
  H hash_;
  HashAlgorithm algorithm_;
  std::vector<std::uint16_t> head_;
  std::vector<std::uint32_t> chain_depth_;  // by 16-bit position, sized to the positions that occur
  std::uint32_t max_chain_found_ = 0, max_dist_at_head_ = 0, max_dist_in_chain_ = 0;
};

class LibdeflateDepthEstimator final : public HashTableDepthEstimator {
 public:
  explicit LibdeflateDepthEstimator(std::size_t positions) : chain_depth_(positions, 0) {}
  void update_hash(const AddPolicy& policy, const BrindletInput& in, std::uint32_t length) override {
    enter_batches(policy, in, length, 4, [&](const std::uint8_t* at, std::int64_t q) {
      const std::uint32_t h = hash4_(at);
      const auto slot = static_cast<std::uint16_t>(q);
      chain_depth_[slot] = chain_depth_[head_[h]] + 1;
      head_[h] = slot;
    });
    // The 3-byte table keeps only the latest position per bucket, entered once 4 bytes remain,
    // while the 4-byte chain needs 5.
    enter_batches(policy, in, length, 3, [&](const std::uint8_t* at, std::int64_t q) {
      head3_[hash3_(at)] = static_cast<std::uint32_t>(q);
    });
  }

  bool match_depth(std::uint16_t dist, std::uint8_t len_minus_3, const BrindletInput& in) override {
    if (in.remaining() < 3) return false;
    const auto p = static_cast<std::uint32_t>(in.stream_pos());
    // Unsigned distance to the bucket's latest 3-byte position; a bucket still holding 0 gives the
    // position itself.
    const std::uint32_t d3 = p - head3_[hash3_(in.cur())];
    std::uint32_t depth;
    if (d3 == dist) {
      depth = 1;
    } else if (len_minus_3 >= 1 && in.remaining() >= 4) {
      // Otherwise a match of at least 4 bytes is measured in the 4-byte chain, adding 1 when the
      // latest 3-byte position lies within 32768.
      depth = chain_depth_[head_[hash4_(in.cur())]] + (d3 < 32768 ? 1 : 0) -
              chain_depth_[static_cast<std::uint16_t>(p - dist)];
    } else {
      // A 3-byte match away from the 3-byte table's latest position, or too near the end, cannot
      // be explained, and 65535 drops the candidate.
      depth = 65535;
    }
    max_chain_found_ = std::max(max_chain_found_, depth);
    return depth < 4096;
  }

  std::uint32_t max_chain_found() const override { return max_chain_found_; }
  bool very_far_matches_detected(std::uint32_t) const override { return true; }
  HashAlgorithm hash_algorithm() const override { return {HashAlgorithm::Libdeflate4, 0, 0}; }

 private:
  LibdeflateHash4Fast hash4_;
  LibdeflateHash3 hash3_;
  std::vector<std::uint16_t> head_ = std::vector<std::uint16_t>(65536, 0);
  std::vector<std::uint32_t> chain_depth_;
  std::vector<std::uint32_t> head3_ = std::vector<std::uint32_t>(32768, 0);
  std::uint32_t max_chain_found_ = 0;
};

class MinizDepthEstimator final : public HashTableDepthEstimator {
 public:
  void update_hash(const AddPolicy& policy, const BrindletInput& in, std::uint32_t length) override {
    enter_batches(policy, in, length, 3, [&](const std::uint8_t* at, std::int64_t q) {
      last_[hash_(at)] = static_cast<std::uint32_t>(q);
    });
  }
  bool match_depth(std::uint16_t dist, std::uint8_t, const BrindletInput& in) override {
    // Never drops out during the walk, and a reference too near the end is not counted; the
    // verdict comes only from max_chain_found.
    if (in.remaining() < 3) return true;
    const auto p = static_cast<std::uint32_t>(in.stream_pos());
    // A hit when the reference's distance is exactly that of the bucket's latest position.
    if (p - last_[hash_(in.cur())] == dist) ++hits_;
    else ++misses_;
    return true;
  }
  // Reports 0 only when misses are fewer than hits / 256: 512 hits allow one miss, and with no
  // hits, as in a stream without references, it reports 0xFFFFFFFF.
  std::uint32_t max_chain_found() const override { return misses_ < hits_ / 256 ? 0 : 0xFFFFFFFFu; }
  bool very_far_matches_detected(std::uint32_t) const override { return true; }
  HashAlgorithm hash_algorithm() const override { return {HashAlgorithm::MiniZFast, 0, 0}; }

 private:
  MiniZHash hash_;
  std::vector<std::uint32_t> last_ = std::vector<std::uint32_t>(4096, 0);
  std::uint32_t hits_ = 0, misses_ = 0;
};

template <class H>
std::unique_ptr<HashTableDepthEstimator> make(H h, HashAlgorithm a, std::size_t positions) {
  return std::make_unique<DepthEstimatorImpl<H>>(h, a, slots(positions));
}

}  // namespace

std::unique_ptr<HashTableDepthEstimator> new_zlib_depth_estimator(std::uint32_t shift, std::uint32_t mask, std::size_t positions) {
  const HashAlgorithm a{HashAlgorithm::Zlib, static_cast<std::uint16_t>(mask), shift};
  // The two common parameter pairs get compile-time hash types; any other pair uses the runtime
  // one.
  if (shift == 5 && mask == 32767) return make(ZlibRotatingHashFixed<5, 32767>{}, a, positions);
  if (shift == 4 && mask == 2047) return make(ZlibRotatingHashFixed<4, 2047>{}, a, positions);
  return make(ZlibRotatingHash{shift, mask}, a, positions);
}
std::unique_ptr<HashTableDepthEstimator> new_random_vector_depth_estimator(std::size_t positions) {
  return make(RandomVectorHash{}, {HashAlgorithm::RandomVector, 0, 0}, positions);
}
std::unique_ptr<HashTableDepthEstimator> new_libdeflate4_fast_depth_estimator(std::size_t positions) {
  return make(LibdeflateHash4Fast{}, {HashAlgorithm::Libdeflate4Fast, 0, 0}, positions);
}
std::unique_ptr<HashTableDepthEstimator> new_zlibng_depth_estimator(std::size_t positions) {
  return make(ZlibNGHash{}, {HashAlgorithm::ZlibNG, 0, 0}, positions);
}
std::unique_ptr<HashTableDepthEstimator> new_crc32c_depth_estimator(std::size_t positions) {
  return make(Crc32cHash{}, {HashAlgorithm::Crc32c, 0, 0}, positions);
}
std::unique_ptr<HashTableDepthEstimator> new_libdeflate_depth_estimator(std::size_t positions) {
  // Its 4-byte chain counts are sized by slots like those of the other chain estimators.
  return std::make_unique<LibdeflateDepthEstimator>(slots(positions));
}
std::unique_ptr<HashTableDepthEstimator> new_miniz_depth_estimator() { return std::make_unique<MinizDepthEstimator>(); }

}  // namespace brindlet
