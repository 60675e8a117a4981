/*
 * Checks both Huffman calculations: the fallback lengths when fewer than two symbols are used,
 * depth limiting that must still give a complete code, determinism and balance on equal
 * frequencies, and canonical codes against the RFC 1951 example.
 */
#include "brindlet/deflate/huffman_calc.h"

#include <gtest/gtest.h>

#include "brindlet/deflate/huffman_tree.h"

namespace brindlet {
namespace {

// Kraft sum of the lengths with zeros skipped; a complete prefix code sums to exactly 1, e.g.
// lengths {1,2,2} give 1/2 + 1/4 + 1/4.
double kraft(const zub::Bytes& lengths) {
  double sum = 0;
  for (const std::uint8_t l : lengths) sum += l ? 1.0 / (1u << l) : 0;
  return sum;
}

TEST(CalcBitLengths, FewerThanTwoSymbols) {
  struct Case {
    std::vector<std::uint16_t> freqs;
    zub::Bytes expected;
  };
  // {0,9} still gives two entries because symbol 0 is paired with the only used symbol 1, {3} adds
  // symbol 1 to the used symbol 0, and {0,0} with nothing used falls back to {1,1}.
  for (const Case& c : {Case{{0, 0, 0, 0, 0, 7}, {1, 0, 0, 0, 0, 1}}, Case{{3}, {1, 1}}, Case{{0, 9}, {1, 1}},
                        Case{{0, 0}, {1, 1}}}) {
    EXPECT_EQ(calc_bit_lengths(c.freqs, 15), c.expected);
  }
}

TEST(CalcBitLengths, LimitsDepthAndStaysComplete) {
  // Nineteen Fibonacci frequencies, the last being 4181 and so within uint16, make every merge
  // join the newest subtree with the next symbol, so only the limit keeps the tree shallower than
  // 18.
  std::vector<std::uint16_t> fib = {1, 1};
  while (fib.size() < 19) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  for (const std::uint32_t limit : {7u, 15u}) {
    const zub::Bytes l = calc_bit_lengths(fib, limit);
    ASSERT_EQ(l.size(), 19u);
    for (const std::uint8_t v : l) EXPECT_LE(v, limit);
    EXPECT_DOUBLE_EQ(kraft(l), 1.0) << limit;
    EXPECT_TRUE(calculate_huffman_code_tree(l.data(), l.size()).ok());
  }
  // unlimited, the Fibonacci frequencies give a chain: 18 is the deepest code
  const zub::Bytes l = calc_bit_lengths(fib, 31);
  EXPECT_EQ(*std::max_element(l.begin(), l.end()), 18);
}

TEST(CalcBitLengths, EqualFrequenciesAreDeterministicAndBalanced) {
  const std::vector<std::uint16_t> f(8, 5);
  const zub::Bytes a = calc_bit_lengths(f, 15);
  EXPECT_EQ(a, calc_bit_lengths(f, 15));
  EXPECT_EQ(a, zub::Bytes(8, 3));
  // trailing unused symbols are not part of the result
  const std::vector<std::uint16_t> g = {4, 0, 4, 0, 0};
  EXPECT_EQ(calc_bit_lengths(g, 15), (zub::Bytes{1, 0, 1}));
}

TEST(CalcHuffmanCodes, CanonicalBitReversed) {
  // RFC 1951 3.2.2 example: lengths 3 3 3 3 3 2 4 4 give codes
  // 010 011 100 101 110 00 1110 1111
  const zub::Bytes lengths = {3, 3, 3, 3, 3, 2, 4, 4};
  // Each expected code is reversed within its own length: 011 becomes 110 and 1110 becomes 0111.
  const std::vector<std::uint16_t> expected = {0b010, 0b110, 0b001, 0b101, 0b011, 0b00, 0b0111, 0b1111};
  EXPECT_EQ(calc_huffman_codes(lengths), expected);
}

}  // namespace
}  // namespace brindlet
