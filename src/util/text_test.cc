/*
 * Unit tests of the text helpers. parse_u64 must accept only an optional plus sign followed by
 * ASCII digits that fit in 64 bits. is_utf8 and utf8_lossy must apply strict UTF-8 rules, and
 * display_text must turn any byte string into text that is safe to print. fixed must round halves
 * to even, and debug_quoted must quote its input with escapes. Table tests stream the input after
 * each check, so a failure names its case.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace zub {
namespace {

// Only the first four cases parse: leading zeros and a plus sign are allowed, and UINT64_MAX is
// the largest value. One above it, an empty string, a lone or doubled sign, a minus sign,
// surrounding spaces, a hex prefix and a non-ASCII digit all give nullopt.
TEST(ParseU64, AcceptsOnlyPlainDecimals) {
  const struct { const char* in; std::optional<std::uint64_t> want; } cases[] = {
      {"0", 0}, {"+4", 4}, {"0012", 12}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0x10", std::nullopt}, {"\xd9\xa3", std::nullopt} /* Arabic-Indic three */,
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.want) << c.in;
}

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain ascii"));
  EXPECT_TRUE(is_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Every input here must be rejected; the input is printed if one is accepted.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xc3"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  // Examples from the Unicode standard's table of U+FFFD substitution.
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  // A truncated but well-started sequence counts as one maximal subpart, so it becomes a single
  // replacement character, while the overlong lead below yields one replacement per byte.
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");            // truncated 3-byte: one
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong lead: two
  // None of these bytes can begin or continue a valid character here, so each byte gets its own
  // replacement: three in all.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A truncated sequence again collapses to one replacement.
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xEF\xBF\xBD");
  // Valid input passes through byte for byte.
  EXPECT_EQ(utf8_lossy("\xc3\xa9"), "\xc3\xa9");
}

TEST(DisplayText, EscapesEveryControlCharacter) {
  // The fields are std::string so the NUL case can give its explicit length of 8 bytes.
  const struct { std::string in; std::string want; } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a:b\\c", "a:b\\c"},  // ordinary on Linux and macOS: shown as they are
      {"\x1b[2J\x1b[H/etc/shadow", "\\x1b[2J\\x1b[H/etc/shadow"},
      {"one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"},
      {std::string("nul\0x\x01\x1f\x7f", 8), "nul\\x00x\\x01\\x1f\\x7f"},
      {"csi\xc2\x9b" "2J c1\xc2\x80\xc2\x9f", "csi\\u{9b}2J c1\\u{80}\\u{9f}"},
      {"nbsp\xc2\xa0 \xc3\xa9\xe2\x82\xac", "nbsp\xc2\xa0 \xc3\xa9\xe2\x82\xac"},
      // a raw 8-bit CSI byte is invalid UTF-8: replaced, never passed through
      {"raw\x9b" "2J\xff", "raw\xEF\xBF\xBD" "2J\xEF\xBF\xBD"},
      {"cut\xc2", "cut\xEF\xBF\xBD"},
  };
  // The input is shown through debug_quoted, so a failing case cannot write raw control bytes into
  // the test log.
  for (const auto& c : cases) EXPECT_EQ(display_text(c.in), c.want) << debug_quoted(c.in);
}

TEST(DisplayText, NoControlByteSurvivesAnyInput) {
  // every two-byte input: nothing below 0x20, no DEL, no C1 encoded or raw
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      // Tries all 65536 two-byte inputs.
      const char in[2] = {static_cast<char>(a), static_cast<char>(b)};
      const std::string out = display_text(std::string_view(in, 2));
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        ASSERT_TRUE(c >= 0x20 && c != 0x7F) << a << " " << b;
        // Encoded C1 controls are a 0xC2 lead followed by 0x80..0x9F, so any 0xC2 in the output
        // must be followed by a byte above 0x9F.
        if (c == 0xC2 && i + 1 < out.size()) {
          ASSERT_GT(static_cast<unsigned char>(out[i + 1]), 0x9F) << a << " " << b;
        }
      }
      ASSERT_TRUE(is_utf8(out));
    }
}

TEST(Fixed, RoundsTiesToEven) {
  EXPECT_EQ(fixed(1.5, 1), "1.5");
  EXPECT_EQ(fixed(1024.0, 1), "1024.0");
  // Exact ties go to the even digit: 0.25 gives 0.2 and 0.75 gives 0.8.
  EXPECT_EQ(fixed(0.25, 1), "0.2");
  EXPECT_EQ(fixed(0.75, 1), "0.8");
  EXPECT_EQ(fixed(0.35, 1), "0.3");  // 0.35 is slightly below in binary
  EXPECT_EQ(fixed(99.95, 1), "100.0");  // 99.95 is slightly above in binary
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted(std::string("l1\nl2\t\r\0x", 9)), "\"l1\\nl2\\t\\r\\0x\"");
  EXPECT_EQ(debug_quoted("\x1b\x7f\xc3\xa9"), "\"\\u{1b}\\u{7f}\xc3\xa9\"");
}

}  // namespace
}  // namespace zub
