/*
 * Pins the folding helpers to fixed cases: a table of strings that must fold alike, white-space
 * splitting, code-point slicing with clamping, and a cross-check of fold_case and split_terms
 * against Python's casefold() and split(), run as a subprocess over seeded random text.
 */
#include "vault/folding.h"

#include <gtest/gtest.h>

#include <random>

#include "util/process/testing.h"
#include "vault/conv_testing.h"

namespace zub::vault {
namespace {

TEST(FoldingTest, FullCaseFoldingTable) {
  const struct {
    const char* a;
    const char* b;
  } same[] = {
      {"ß", "ss"}, {"SS", "ss"}, {"STRASSE", "straße"}, {"ﬁ", "fi"}, {"FI", "ﬁ"},
      {"ς", "σ"}, {"Σ", "σ"}, {"İ", "i\xCC\x87"}, {"ﬀ", "ff"}, {"ÉCOLE", "école"}, {"Ǆ", "ǆ"},
  };
  // Both sides are folded, so each pair only needs the same folded form, not a particular spelling
  // of it.
  for (const auto& s : same) EXPECT_EQ(fold_case(s.a), fold_case(s.b)) << s.a << " / " << s.b;
  EXPECT_NE(fold_case("é"), fold_case("e")) << "accents are kept";
  EXPECT_EQ(fold_case("Hello WORLD"), "hello world");
}

TEST(FoldingTest, TermsSplitAtUnicodeWhiteSpace) {
  // The literal is split after \x1c because a hex escape would otherwise swallow the following d.
  EXPECT_EQ(split_terms("  a\u00A0b\u3000c\x1c" "d\te\u2028f  "),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(split_terms(" \n\t ").empty());
  EXPECT_EQ(split_terms("日本\u2003語"), (std::vector<std::string>{"日本", "語"}));
}

TEST(FoldingTest, CodePointSlicesClamp) {
  const std::string t = "aé日𝄞b";
  EXPECT_EQ(code_point_count(t), 5u);
  // Bytes of t: a at 0, é at 1-2, 日 at 3-5, 𝄞 at 6-9, b at 10; code points 1 to 4 are therefore
  // bytes 1 to 9.
  EXPECT_EQ(code_point_slice(t, 1, 4), "é日𝄞");
  EXPECT_EQ(code_point_slice(t, 3, 1000), "𝄞b");
  EXPECT_EQ(code_point_slice(t, 1000, 2000), "");
}

// Python's casefold() and split() over generated texts give the same terms.
TEST(FoldingTest, AgreesWithPython) {
  // A fixed seed makes the generated texts the same on each run.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "Z", "ß", "ẞ", "ﬁ", "İ", "ı", "Σ", "ς", "é", "Å", "ǅ", "日", "한",
                                           "Ω", "ŉ", "ΐ", " ", "\u00A0", "\u2003", "\x1d", "\t", "\n", "Ꭰ", "ꭰ"};
  std::string input, expected;
  for (int line = 0; line < 200; ++line) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += pieces[rng() % pieces.size()];
    // The Python side splits at these three separators and drops the empty piece after the last
    // one, giving one record per output line to compare with expected.
    input += text + "\x1e\x1e\x1e";  // record separator (itself white space to both)
    std::string joined;
    for (const auto& t : split_terms(fold_case(text))) joined += t + "|";
    expected += joined + "\n";
  }
  process::testing::TempDir dir;
  testing::write_all(dir / "in", input);
  auto r = process::run({.program = "/usr/bin/python3",
                         .args = {"-c",
                                  "import sys\n"
                                  "data = open(sys.argv[1], encoding='utf-8').read()\n"
                                  "for rec in data.split('\\x1e\\x1e\\x1e')[:-1]:\n"
                                  "    sys.stdout.write(''.join(t + '|' for t in rec.casefold().split()) + '\\n')\n",
                                  dir / "in"}},
                        {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, expected);
}

}  // namespace
}  // namespace zub::vault
