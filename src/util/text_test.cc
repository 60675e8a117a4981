#include "util/text.h"

#include <gtest/gtest.h>

namespace zub {
namespace {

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
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xc3"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  // Examples from the Unicode standard's table of U+FFFD substitution.
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");            // truncated 3-byte: one
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong lead: two
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xc3\xa9"), "\xc3\xa9");
}

TEST(Fixed, RoundsTiesToEven) {
  EXPECT_EQ(fixed(1.5, 1), "1.5");
  EXPECT_EQ(fixed(1024.0, 1), "1024.0");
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
