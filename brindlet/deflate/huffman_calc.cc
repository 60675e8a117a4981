#include "brindlet/deflate/huffman_calc.h"

#include <algorithm>
#include <array>

namespace brindlet {

std::vector<std::uint16_t> calc_huffman_codes(std::span<const std::uint8_t> lengths) {
  std::array<std::uint32_t, 33> count{};
  for (const std::uint8_t l : lengths) ++count[l & 31];
  count[0] = 0;
  std::array<std::uint32_t, 33> next{};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 32; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint16_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const std::uint32_t len = lengths[s] & 31;
    if (len == 0) continue;
    std::uint32_t c = next[len]++;
    std::uint32_t rev = 0;
    for (std::uint32_t i = 0; i < len; ++i) {
      rev = (rev << 1) | (c & 1);
      c >>= 1;
    }
    codes[s] = static_cast<std::uint16_t>(rev);
  }
  return codes;
}

namespace {

// At most 288 leaves and as many internal nodes.
constexpr std::size_t kMaxNodes = 2 * 320;

struct HuffTreeNode {
  std::uint32_t freq;
  std::uint32_t depth;
  std::int32_t symbol;  // leaf symbol, or -1 for an internal node
  std::int32_t left, right;
};

// A heap entry: frequency, depth and node index packed so that zlib's
// "smaller" (lower frequency, or equal with depth not greater) is one compare
// of the bits above the index.
constexpr unsigned kIndexBits = 10, kDepthBits = 10;
std::uint64_t heap_key(const HuffTreeNode& n, std::size_t index) {
  return (static_cast<std::uint64_t>(n.freq) << (kIndexBits + kDepthBits)) |
         (static_cast<std::uint64_t>(n.depth) << kIndexBits) | index;
}
bool not_greater(std::uint64_t a, std::uint64_t b) { return (a >> kIndexBits) <= (b >> kIndexBits); }
std::int32_t key_index(std::uint64_t k) { return static_cast<std::int32_t>(k & ((1u << kIndexBits) - 1)); }

void sift_down(std::uint64_t* heap, std::size_t n, std::size_t k) {
  const std::uint64_t v = heap[k];
  std::size_t j = 2 * k + 1;
  while (j < n) {
    std::uint64_t child = heap[j];
    if (j + 1 < n) {
      // picked without a branch: which child wins is data, not a pattern
      const std::uint64_t right = heap[j + 1];
      const bool take_right = not_greater(right, child);
      j += take_right;
      child = take_right ? right : child;
    }
    if (not_greater(v, child)) break;
    heap[k] = child;
    k = j;
    j = 2 * k + 1;
  }
  heap[k] = v;
}

}  // namespace

zub::Bytes calc_bit_lengths(std::span<const std::uint16_t> freqs, std::uint32_t limit) {
  std::array<HuffTreeNode, kMaxNodes> nodes;
  std::size_t node_count = 0;
  std::int32_t highest = -1;
  // frequencies past the leaf capacity cannot come from DEFLATE alphabets
  const std::size_t symbols = std::min<std::size_t>(freqs.size(), kMaxNodes / 2);
  for (std::size_t s = 0; s < symbols; ++s) {
    if (freqs[s] == 0) continue;
    nodes[node_count++] = {freqs[s], 0, static_cast<std::int32_t>(s), -1, -1};
    highest = static_cast<std::int32_t>(s);
  }
  if (node_count < 2) {
    if (highest <= 0) return zub::Bytes{1, 1};
    zub::Bytes out(highest + 1, 0);
    out[0] = 1;
    out[highest] = 1;
    return out;
  }
  zub::Bytes lengths(highest + 1, 0);

  std::array<std::uint64_t, kMaxNodes / 2> heap;
  std::size_t heap_size = node_count;
  for (std::size_t i = 0; i < heap_size; ++i) heap[i] = heap_key(nodes[i], i);
  for (std::size_t k = heap_size / 2; k-- > 0;) sift_down(heap.data(), heap_size, k);

  // the nodes in the order they leave the heap, least frequent first, root last
  std::array<std::int32_t, kMaxNodes> order;
  std::size_t order_size = 0;
  while (true) {
    const std::int32_t a = key_index(heap[0]);
    heap[0] = heap[--heap_size];
    sift_down(heap.data(), heap_size, 0);
    const std::int32_t b = key_index(heap[0]);
    order[order_size++] = a;
    order[order_size++] = b;
    const HuffTreeNode& na = nodes[a];
    const HuffTreeNode& nb = nodes[b];
    const std::size_t n = node_count++;
    nodes[n] = {na.freq + nb.freq, std::max(na.depth, nb.depth) + 1, -1, b, a};
    if (heap_size == 1) {
      order[order_size++] = static_cast<std::int32_t>(n);
      break;
    }
    heap[0] = heap_key(nodes[n], n);
    sift_down(heap.data(), heap_size, 0);
  }

  // depths from the root, clamped at the limit as zlib does; like zlib, every
  // node beyond the limit counts as overflow, internal ones included, which is
  // what makes the repair below give a complete code
  std::array<std::uint32_t, kMaxNodes> depth;
  depth[order[order_size - 1]] = 0;
  std::array<std::uint32_t, 64> count{};
  std::uint32_t overflow = 0;
  for (std::size_t i = order_size; i-- > 0;) {
    const HuffTreeNode& nd = nodes[order[i]];
    std::uint32_t d = depth[order[i]];
    if (d > limit) {
      d = limit;
      ++overflow;
      depth[order[i]] = d;
    }
    if (nd.symbol >= 0) {
      lengths[nd.symbol] = static_cast<std::uint8_t>(d);
      ++count[d];
    } else {
      depth[nd.left] = d + 1;
      depth[nd.right] = d + 1;
    }
  }
  if (overflow == 0) return lengths;

  do {
    std::uint32_t bits = limit - 1;
    while (count[bits] == 0) --bits;
    --count[bits];
    count[bits + 1] += 2;
    --count[limit];
    overflow -= std::min<std::uint32_t>(overflow, 2);
  } while (overflow > 0);

  // hand the lengths out again, the longest to the least frequent leaves
  std::size_t h = 0;
  for (std::uint32_t bits = limit; bits != 0; --bits) {
    std::uint32_t n = count[bits];
    while (n != 0) {
      const HuffTreeNode& nd = nodes[order[h++]];
      if (nd.symbol < 0) continue;
      lengths[nd.symbol] = static_cast<std::uint8_t>(bits);
      --n;
    }
  }
  return lengths;
}

}  // namespace brindlet
