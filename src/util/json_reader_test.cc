// Hostile and malformed JSON text: refused with a clear error, never a crash or
// deep recursion.
#include "util/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace zub::json {
namespace {

TEST(ParseLimited, RefusesHostileDepthBeforeParsing) {
  // check_depth refuses this at the 128th '[' before the parser sees a byte, so the 100000 levels
  // cost no recursion.
  const std::string arrays = std::string(100'000, '[') + std::string(100'000, ']');
  const auto r = parse_limited(arrays, 127);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  // Offsets are zero-based: with a limit of 127, the 128th bracket sits at index 127.
  EXPECT_EQ(r.error().message(), "JSON nests deeper than 127 levels (at byte 127)");

  std::string objects;
  // Each piece is 5 bytes with its brace at 5 * i. The 65th brace (i = 64) is the first past a
  // limit of 64 and sits at byte 320.
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";  // never closed either
  // The ordered variant goes through the same depth check, so it gives the same kind of message.
  EXPECT_EQ(parse_limited_ordered(objects, 64).error().message(), "JSON nests deeper than 64 levels (at byte 320)");
}

TEST(ParseLimited, DepthCountsOnlyBracketsOutsideStrings) {
  // Brackets inside strings, escaped quotes included, do not count toward depth. "[],[],[]" never
  // goes deeper than 1, so only the parser refuses it. A bare scalar has depth 0 and passes a
  // limit of 0.
  const struct { std::string text; std::size_t max_depth; bool accepted; } cases[] = {
      {"[[1]]", 2, true},
      {"[[1]]", 1, false},
      {"[{\"a\":[]}]", 3, true},
      {"[{\"a\":[]}]", 2, false},
      {"{\"[[[[\":\"{{{{\"}", 1, true},
      {"[\"\\\"[[[\\\\\",[]]", 2, true},  // an escaped quote does not end the string
      {"[\"\\\"[[[\\\\\",[]]", 1, false},
      {"[],[],[]", 1, false},             // not deep, but not one value either
      {" 7 ", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_limited(c.text, c.max_depth).ok(), c.accepted) << c.text;
}

TEST(ParseLimited, ParserErrorsBecomeErrors) {
  const struct { std::string text; const char* message; } cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal"},
      {"[1,]", "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', "
               "'{', or a literal"},
      {"{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
               "'{} x'; expected end of input"},
      {"\"\xff\"", "parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed "
                   "UTF-8 byte; last read: '\"\xff'"},
      {"\"\\ud800\"", "parse error at line 1, column 8: syntax error while parsing value - invalid string: surrogate "
                      "U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"1e999", "number overflow parsing '1e999'"},
      {"\xef\xbb\xbf[]", "JSON text begins with a byte-order mark"},
  };
  for (const auto& c : cases) {
    // A limit of 16 is well above every case's nesting, so each refusal comes from the
    // byte-order-mark check or from the parser.
    const auto r = parse_limited(c.text, 16);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    // The parser's "[json.exception...] " tag has been stripped, so the expected text starts at
    // "parse error" or "number overflow".
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ParseLimited, ReadsValuesSortedOrInTextOrder) {
  const std::string text = " {\"z\":1,\"a\":[true,null,\"\\u00e9\"],\"m\":-2} \n";
  // Two levels are needed: the object and the array inside it.
  const auto sorted = parse_limited(text, 2);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted->dump(), "{\"a\":[true,null,\"\xc3\xa9\"],\"m\":-2,\"z\":1}");
  const auto ordered = parse_limited_ordered(text, 2);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->dump(), "{\"z\":1,\"a\":[true,null,\"\xc3\xa9\"],\"m\":-2}");
}

}  // namespace
}  // namespace zub::json
