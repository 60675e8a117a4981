#include "brindlet/deflate/huffman_calc.h"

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

struct HuffTreeNode {
  std::uint32_t freq;
  std::uint32_t depth;
  std::int32_t symbol;  // leaf symbol, or -1 for an internal node
  std::int32_t left, right;
};

// zlib's "smaller": lower frequency, or equal with depth not greater
bool not_greater(const HuffTreeNode& a, const HuffTreeNode& b) {
  return a.freq < b.freq || (a.freq == b.freq && a.depth <= b.depth);
}

void sift_down(std::vector<std::int32_t>& heap, const std::vector<HuffTreeNode>& nodes, std::size_t k) {
  const std::int32_t v = heap[k];
  const std::size_t n = heap.size();
  std::size_t j = 2 * k + 1;
  while (j < n) {
    if (j + 1 < n && not_greater(nodes[heap[j + 1]], nodes[heap[j]])) ++j;
    if (not_greater(nodes[v], nodes[heap[j]])) break;
    heap[k] = heap[j];
    k = j;
    j = 2 * k + 1;
  }
  heap[k] = v;
}

}  // namespace

zub::Bytes calc_bit_lengths(std::span<const std::uint16_t> freqs, std::uint32_t limit) {
  std::vector<HuffTreeNode> nodes;
  std::int32_t highest = -1;
  for (std::size_t s = 0; s < freqs.size(); ++s) {
    if (freqs[s] == 0) continue;
    nodes.push_back({freqs[s], 0, static_cast<std::int32_t>(s), -1, -1});
    highest = static_cast<std::int32_t>(s);
  }
  if (nodes.size() < 2) {
    if (highest <= 0) return zub::Bytes{1, 1};
    zub::Bytes out(highest + 1, 0);
    out[0] = 1;
    out[highest] = 1;
    return out;
  }
  zub::Bytes lengths(highest + 1, 0);

  std::vector<std::int32_t> heap(nodes.size());
  for (std::size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<std::int32_t>(i);
  for (std::size_t k = heap.size() / 2; k-- > 0;) sift_down(heap, nodes, k);

  // the nodes in the order they leave the heap, least frequent first, root last
  std::vector<std::int32_t> order;
  order.reserve(2 * nodes.size());
  while (true) {
    const std::int32_t a = heap[0];
    heap[0] = heap.back();
    heap.pop_back();
    sift_down(heap, nodes, 0);
    const std::int32_t b = heap[0];
    order.push_back(a);
    order.push_back(b);
    const HuffTreeNode& na = nodes[a];
    const HuffTreeNode& nb = nodes[b];
    nodes.push_back({na.freq + nb.freq, std::max(na.depth, nb.depth) + 1, -1, b, a});
    const std::int32_t n = static_cast<std::int32_t>(nodes.size()) - 1;
    if (heap.size() == 1) {
      order.push_back(n);
      break;
    }
    heap[0] = n;
    sift_down(heap, nodes, 0);
  }

  // depths from the root, clamped at the limit as zlib does; like zlib, every
  // node beyond the limit counts as overflow, internal ones included, which is
  // what makes the repair below give a complete code
  std::vector<std::uint32_t> depth(nodes.size(), 0);
  std::array<std::uint32_t, 64> count{};
  std::uint32_t overflow = 0;
  for (std::size_t i = order.size(); i-- > 0;) {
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
