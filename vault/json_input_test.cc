/*
 * Tests read_json against nlohmann's own parser for valid texts, and checks the reason and offset
 * wording of each refusal. It also covers the nesting limit on huge inputs and lone surrogates,
 * which parse but are then refused by encoded(). Finally it checks which number kind each numeric
 * text becomes.
 */
#include "vault/json_input.h"

#include <gtest/gtest.h>

#include <string>

#include "vault/canonical.h"

namespace zub::vault {
namespace {

using nlohmann::json;

TEST(ReadJson, ValidTextsGiveTheSameValueAsAnIndependentParser) {
  const char* cases[] = {
      R"({"a":[1,-2,3.5,1e3,true,false,null],"b":{"c":"d"}})",
      " \t\r\n[ ] ",
      R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\ud83d\ude00")",
      R"({"k":1,"k":2})",  // the last value wins
      "18446744073709551615",
      "-9223372036854775808",
      "123456789012345678901234567890",
      "0.000001",
      "-0",
      "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"",
      R"({"":{}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto got = read_json(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // == can equate numbers of different kinds, so comparing the printed form as well makes a
    // difference in number kind or in string bytes show.
    EXPECT_EQ(got.value(), json::parse(text));
    EXPECT_EQ(got.value().dump(), json::parse(text).dump());
  }
}

TEST(ReadJson, RefusesWhatIsNotStandardJson) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"NaN", "a value was expected"},
      {"[Infinity]", "a value was expected"},
      {"[-Infinity]", "a number needs digits"},
      {"[1,]", "a value was expected"},
      {"{\"a\":1,}", "an object key was expected"},
      {"// c\n1", "a value was expected"},
      {"01", "unexpected text after the value"},
      {"1.", "digits after its point"},
      {"1e", "digits in its exponent"},
      {"1e400", "out of range"},
      {"\"a\tb\"", "control character"},
      {"\"\\x41\"", "unknown escape"},
      {"\"\\u12\"", "four hexadecimal digits"},
      {"\"abc", "not closed"},
      {"\"\xC3\"", "not well-formed UTF-8"},
      {"\"\xED\xA0\x80\"", "not well-formed UTF-8"},  // a raw surrogate is not UTF-8
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"", "ends where a value should be"},
      {"{\"a\" 1}", "':' was expected"},
      {"[1 2]", "',' or ']'"},
      {"tru", "a value was expected"},
      {"{} {}", "unexpected text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read_json(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(got.error().message().find(c.reason), std::string::npos) << got.error().message();
    // Every syntax refusal uses the "not valid at byte" form; only the depth error uses another
    // wording.
    EXPECT_EQ(got.error().message().find("JSON is not valid at byte "), 0u) << got.error().message();
  }
}

TEST(ReadJson, ErrorsNeverQuoteTheText) {
  const auto got = read_json(R"({"AWS_SECRET_ACCESS_KEY":"s3cr3t-value)");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos);
}

TEST(ReadJson, NestingLimitIsClearAndCheap) {
  EXPECT_TRUE(read_json("[[1]]", 2).ok());
  const auto deep = read_json("[[[1]]]", 2);
  ASSERT_FALSE(deep.ok());
  // The third '[' is at byte 2, where depth 3 would exceed the limit of 2.
  EXPECT_EQ(deep.error().message(), "JSON nests deeper than 2 levels (at byte 2)");
  // hostile depth far beyond any stack
  const std::string bomb = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const auto r = read_json(bomb);
  ASSERT_FALSE(r.ok());
  // The default limit of 64 stops the parse at the 65th bracket, so a million brackets never cost
  // a million stack frames.
  EXPECT_EQ(r.error().message(), "JSON nests deeper than 64 levels (at byte 64)");
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
    return s;
  }();
  // Each "{\"a\":" opens one level, so the limit is reached long before the unclosed end of the
  // text.
  EXPECT_FALSE(read_json(objects).ok());
}

TEST(ReadJson, LoneSurrogatesAreKeptAndThenRefusedByTheEncoder) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("a\udfffb")", "a\xED\xBF\xBF" "b"},
      {R"("\ud83d\u0041")", "\xED\xA0\xBD" "A"},          // high, then a plain escape
      {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},  // lone high, then a pair
      {R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},  // low before high is no pair
      {R"("\ud83dx")", "\xED\xA0\xBD" "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read_json(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().get<std::string>(), c.bytes);
    // The parse keeps the surrogate bytes, but encoding a record that holds them fails with kind
    // invalid input.
    const auto stored = encoded(json{{"content", got.value()}});
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind(), ErrorKind::InvalidInput);
  }
  // in a key as well
  const auto key = read_json(R"({"\udc00":1})");
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(encoded(key.value()).ok());
}

TEST(ReadJson, NumbersKeepTheirKinds) {
  EXPECT_TRUE(read_json("5").value().is_number_unsigned());
  EXPECT_TRUE(read_json("-5").value().is_number_integer());
  EXPECT_TRUE(read_json("5.0").value().is_number_float());
  // This is 2^64, one past the uint64 range, so it becomes a double.
  EXPECT_TRUE(read_json("18446744073709551616").value().is_number_float());
  EXPECT_EQ(read_json("-9223372036854775809").value().get<double>(), -9223372036854775809.0);
}

}  // namespace
}  // namespace zub::vault
