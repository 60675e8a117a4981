// Damaged plans.json files, history lines and arguments: exact messages and
// positions.
#include <gtest/gtest.h>

#include "plans/records_json.h"

namespace plans {
namespace {

// One plan in the pretty form, line by line; cases replace or drop lines.
std::vector<std::string> base_lines() {
  // The trailing numbers are the 1-based line positions that `with` takes; for example, position 8
  // is the schedule's `kind` and position 18 is `created`.
  return {
      "[",                          // 1
      "  {",                        // 2
      "    \"id\": \"p1\",",        // 3
      "    \"name\": \"n\",",       // 4
      "    \"source\": \"/s\",",    // 5
      "    \"repository\": \"/r\",",  // 6
      "    \"schedule\": {",        // 7
      "      \"kind\": \"daily\",",   // 8
      "      \"at\": \"07:30\"",    // 9
      "    },",                     // 10
      "    \"keep\": {",            // 11
      "      \"last\": 5,",         // 12
      "      \"daily\": 7,",        // 13
      "      \"weekly\": 4,",       // 14
      "      \"monthly\": 12",      // 15
      "    },",                     // 16
      "    \"paused\": false,",     // 17
      "    \"created\": 1700000000",  // 18
      "  }",                        // 19
      "]",                          // 20
  };
}

// Puts a newline between lines but none after the last, so the text ends at `]` and the line and
// column in error messages count from this layout.
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  return s;
}

// Each change is a 1-based line and a text: `<drop>` removes the line, `<after>` plus a text
// inserts that text below the line, and any other text replaces the line.
std::string with(std::initializer_list<std::pair<int, std::string>> changes) {
  auto lines = base_lines();
  // applied from the last line up, so earlier line numbers stay valid
  std::vector<std::pair<int, std::string>> c(changes);
  // Sorting by descending line means a drop or an insertion never shifts a line that is edited
  // later. For example, dropping 15 and then replacing 14 still hits the original `weekly` line.
  std::sort(c.begin(), c.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (const auto& [line, text] : c) {
    // Erasing at index line-1 removes the named line. Inserting at index line puts the new text
    // just below it, and substr(7) strips the seven-character `<after>` marker.
    if (text == "<drop>") lines.erase(lines.begin() + line - 1);
    else if (text.rfind("<after>", 0) == 0) lines.insert(lines.begin() + line, text.substr(7));
    else lines[static_cast<std::size_t>(line - 1)] = text;
  }
  // The edited lines go back through `join`, so the case positions follow the edited layout.
  return join(lines);
}

// Gives `depth` opening brackets followed by as many closing ones; for example, nested(2) is
// "[[]]".
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// The unedited base text must read, which shows that each damaged case fails only because of its
// own edit.
TEST(PlansJson, BaseFileReads) {
  auto r = parse_plans(join(base_lines()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].schedule, Schedule(Daily{"07:30"}));
  EXPECT_EQ((*r)[0].created, 1700000000);
}

TEST(PlansJson, DamagedFilesGiveExactMessagesAndPositions) {
  struct Case {
    const char* what;
    std::string text, message;
  } cases[] = {
      {"missing kind", with({{8, "<drop>"}}), "missing field `kind` at line 9 column 5"},
      {"duplicate id", with({{3, "<after>    \"id\": \"p2\","}}), "duplicate field `id` at line 4 column 8"},
      {"kind weekly", with({{8, "      \"kind\": \"weekly\","}}),
       "unknown variant `weekly`, expected one of `daily`, `every_hours`, `manual` at line 8 column 22"},
      {"kind not a string", with({{8, "      \"kind\": 5,"}}),
       "invalid type: integer `5`, expected variant identifier at line 8 column 15"},
      {"duplicate kind", with({{8, "<after>      \"kind\": \"daily\","}}), "duplicate field `kind` at line 9 column 12"},
      {"hours above u32", with({{8, "      \"kind\": \"every_hours\","}, {9, "      \"hours\": 4294967296"}}),
       "invalid value: integer `4294967296`, expected u32 at line 10 column 5"},
      {"hours negative", with({{8, "      \"kind\": \"every_hours\","}, {9, "      \"hours\": -1"}}),
       "invalid value: integer `-1`, expected u32 at line 10 column 5"},
      {"hours missing", with({{8, "      \"kind\": \"every_hours\","}}), "missing field `hours` at line 10 column 5"},
      {"at not a string", with({{9, "      \"at\": 730"}}), "invalid type: integer `730`, expected a string at line 10 column 5"},
      {"created above i64", with({{18, "    \"created\": 9223372036854775808"}}),
       "invalid value: integer `9223372036854775808`, expected i64 at line 18 column 34"},
      {"created below i64", with({{18, "    \"created\": -9223372036854775809"}}),
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 18 column 35"},
      {"keep beyond every 64-bit range", with({{12, "      \"last\": 18446744073709551616,"}}),
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 12 column 34"},
      {"keep with a fraction", with({{12, "      \"last\": 4.5,"}}),
       "invalid type: floating point `4.5`, expected u32 at line 12 column 17"},
      {"keep with an exponent", with({{12, "      \"last\": 5e0,"}}),
       "invalid type: floating point `5.0`, expected u32 at line 12 column 17"},
      {"keep null", with({{11, "    \"keep\": null,"}, {12, "<drop>"}, {13, "<drop>"}, {14, "<drop>"}, {15, "<drop>"}, {16, "<drop>"}}),
       "invalid type: null, expected struct Keep at line 11 column 16"},
      {"keep missing a number", with({{15, "<drop>"}, {14, "      \"weekly\": 4"}}),
       "missing field `monthly` at line 15 column 5"},
      {"id a number", with({{3, "    \"id\": 5,"}}), "invalid type: integer `5`, expected a string at line 3 column 11"},
      {"paused a string", with({{17, "    \"paused\": \"no\","}}),
       "invalid type: string \"no\", expected a boolean at line 17 column 18"},
      {"missing created", with({{17, "    \"paused\": false"}, {18, "<drop>"}}), "missing field `created` at line 18 column 3"},
      {"plan not an object", "[\"p1\"]", "invalid type: string \"p1\", expected struct Plan at line 1 column 5"},
      {"not a list", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"trailing characters", "[] x", "trailing characters at line 1 column 4"},
      {"trailing comma", "[{\"id\":\"a\",}]", "trailing comma at line 1 column 12"},
      {"zero bytes", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"cut short", "[\n  {\n    \"id\": \"p", "EOF while parsing a string at line 3 column 12"},
      {"cut after a key", "[{\"id\"", "EOF while parsing an object at line 1 column 6"},
      {"missing colon", "[{\"id\" \"x\"}]", "expected `:` at line 1 column 8"},
      {"missing comma", "[{\"id\":\"x\" \"name\":\"y\"}]", "expected `,` or `}` at line 1 column 12"},
      {"key not a string", "[{id:1}]", "key must be a string at line 1 column 3"},
      {"bad literal", "[{\"paused\":nul}]", "expected ident at line 1 column 15"},
      {"bad escape", "[{\"id\":\"\\q\"}]", "invalid escape at line 1 column 10"},
      {"control character", "[{\"id\":\"a\tb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"lone surrogate", "[{\"id\":\"\\udc00\"}]", "lone leading surrogate in hex escape at line 1 column 14"},
      {"invalid number", "[{\"created\":01}]", "invalid number at line 1 column 14"},
      {"number out of range", "[{\"created\":1e999}]", "number out of range at line 1 column 17"},
      {"invalid UTF-8", "[{\"id\":\"\xff\"}]", "invalid unicode code point at line 1 column 10"},
      {"a list inside the list", nested(127), "invalid type: sequence, expected struct Plan at line 1 column 1"},
      {"128 levels in an unknown member", with({{3, "    \"id\": \"p1\", \"x\": " + nested(126) + ","}}),
       "recursion limit exceeded at line 3 column 147"},
  };
  // ASSERT_FALSE stops the whole test at the first case that parses, while EXPECT_EQ goes on after
  // a wrong message; `what` names the case in either report.
  for (const auto& c : cases) {
    auto r = parse_plans(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

// 125 levels in the unknown member plus the top list and the plan make 127 levels, which is
// accepted; the 126 levels in the failing case make 128 and hit the recursion limit.
TEST(PlansJson, AcceptedVariants) {
  // 127 levels in all: the top list, the plan and 125 in an unknown member
  auto deep = parse_plans(with({{3, "    \"id\": \"p1\", \"x\": " + nested(125) + ","}}));
  ASSERT_TRUE(deep.ok()) << deep.error().message();

  // Unknown members are skipped anywhere, even with nested values. `hours` may come before `kind`,
  // and a non-string `at` is ignored because only the chosen kind's member is checked. `paused` is
  // dropped and so keeps its false default, and a negative `created` is accepted.
  auto r = parse_plans(with({{7, "    \"schedule\": {\"extra\": {\"a\": [1, 2.5, null]}, \"hours\": 0,"},
                             {8, "      \"kind\": \"every_hours\", \"at\": 5"},
                             {9, "<drop>"},
                             {11, "    \"keep\": {\"unknown\": true,"},
                             {16, "    }, \"other\": [\"x\"],"},
                             {17, "<drop>"},
                             {18, "    \"created\": -5"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Plan& p = (*r)[0];
  EXPECT_EQ(p.schedule, Schedule(EveryHours{0}));
  EXPECT_FALSE(p.paused);
  EXPECT_EQ(p.created, -5);
  EXPECT_EQ(p.keep, (Keep{5, 7, 4, 12}));

  // no keep at all: the default
  auto no_keep = parse_plans("[{\"id\":\"a\",\"name\":\"\",\"source\":\"\",\"repository\":\"\","
                             "\"schedule\":{\"kind\":\"manual\"},\"created\":0}]");
  ASSERT_TRUE(no_keep.ok()) << no_keep.error().message();
  EXPECT_EQ((*no_keep)[0].keep, Keep{});
  EXPECT_EQ((*no_keep)[0].schedule, Schedule(Manual{}));
  // escapes and a surrogate pair
  auto esc = parse_plans("[{\"id\":\"a\\\"\\\\\\/\\n\\u00e9\\ud83d\\ude00\",\"name\":\"\",\"source\":\"\","
                         "\"repository\":\"\",\"schedule\":{\"kind\":\"manual\"},\"created\":0}]");
  ASSERT_TRUE(esc.ok()) << esc.error().message();
  EXPECT_EQ((*esc)[0].id, "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
}

// compact_json writes the members in the order read here, so the good line must come back byte for
// byte.
TEST(RunRecordJson, LinesReadOrFail) {
  const std::string good =
      "{\"started\":1,\"finished\":2,\"trigger\":\"manual\",\"outcome\":\"warning\",\"message\":\"m\","
      "\"snapshot_seq\":7,\"files\":3,\"bytes\":4,\"new_bytes\":5,\"skipped_files\":6}";
  auto r = parse_run_record(good);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->outcome, Outcome::warning);
  EXPECT_EQ(r->snapshot_seq, 7u);
  EXPECT_EQ(compact_json(*r), good);

  // `snapshot_seq` may be absent and then stays empty; `trigger` takes any text, here "x".
  auto no_seq = parse_run_record(
      "{\"started\":1,\"finished\":2,\"trigger\":\"x\",\"outcome\":\"ok\",\"message\":\"\",\"files\":0,\"bytes\":0,"
      "\"new_bytes\":0,\"skipped_files\":0}");
  ASSERT_TRUE(no_seq.ok());
  EXPECT_FALSE(no_seq->snapshot_seq);

  // These lines fail in turn for empty text, missing members, an unknown outcome, a missing
  // message, a duplicate `started`, and a negative count in a u64 member.
  const char* bad[] = {
      "",
      "{\"started\":1}",
      "{\"started\":1,\"finished\":2,\"trigger\":\"x\",\"outcome\":\"great\",\"message\":\"\",\"files\":0,"
      "\"bytes\":0,\"new_bytes\":0,\"skipped_files\":0}",
      "{\"started\":1,\"finished\":2,\"trigger\":\"x\",\"outcome\":\"ok\",\"files\":0,\"bytes\":0,"
      "\"new_bytes\":0,\"skipped_files\":0}",
      "{\"started\":1,\"started\":1,\"finished\":2,\"trigger\":\"x\",\"outcome\":\"ok\",\"message\":\"\","
      "\"files\":0,\"bytes\":0,\"new_bytes\":0,\"skipped_files\":0}",
      "{\"started\":1,\"finished\":2,\"trigger\":\"x\",\"outcome\":\"ok\",\"message\":\"\",\"files\":-1,"
      "\"bytes\":0,\"new_bytes\":0,\"skipped_files\":0}",
  };
  // Only failure is checked here; the messages are not compared.
  for (const char* line : bad) EXPECT_FALSE(parse_run_record(line).ok()) << line;
}

// Arguments are read without a line and column suffix. `keep` given as null leaves the optional
// empty, and the name's spaces and the "7:05" time are kept as written.
TEST(NewPlanJson, ArgumentsCarryNoPosition) {
  auto n = parse_new_plan("{\"name\":\" x \",\"source\":\"/s\",\"repository\":\"/r\",\"schedule\":{\"kind\":\"daily\","
                          "\"at\":\"7:05\"},\"keep\":null,\"password\":\"pw\",\"existing\":false}");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_FALSE(n->keep);
  EXPECT_EQ(n->schedule, Schedule(Daily{"7:05"}));
  // Required members are checked in declaration order, so `source` is the first one reported after
  // `name`.
  auto missing = parse_new_plan("{\"name\":\"x\"}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `source`");
}

}  // namespace
}  // namespace plans
