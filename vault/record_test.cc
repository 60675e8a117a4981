/*
 * Checks the conversation rules, the stored form and the conversation id against fixed examples
 * and against outside tools: the id must equal the SHA-256 digest of the canonical bytes, as
 * computed by sha256sum and by a Python script that rebuilds those bytes with sorted keys, compact
 * separators and raw UTF-8. A table of one-field changes to a valid base conversation pins each
 * validation message. Smaller tests cover defaults, lone surrogates, the cap on listed problems,
 * the record layout, saved_at formatting and file entries. Outside programs run through the
 * process runner with a 60 s limit, and a failed run becomes a test failure.
 */
#include "vault/record.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>
#include <string>

#include "util/process/child.h"
#include "vault/canonical.h"
#include "vault/json_input.h"
#include "vault/layout.h"
#include "vault/saved_at.h"

namespace zub::vault {
namespace {

using nlohmann::json;

// The canonical bytes of the smallest valid conversation: keys are sorted at every level, there
// are no spaces, the optional fields are written as null and coverage holds its default.
constexpr std::string_view kWorkedExample =
    R"({"conversation":{"coverage":"provided_messages","messages":[{"content":"hi","role":"user","timestamp":null}],)"
    R"("source":"claude","source_id":null,"summary":null,"title":"Notes"},"original_id":null})";

// Returns the program's stdout. A failure to run, or a nonzero exit code, is recorded as a test
// failure but does not stop the test; the output (empty when the run failed) is still returned, so
// the caller's own comparison fails too.
std::string run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  auto r = process::run({.program = program, .args = args}, {.input = input, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

// sha256sum prints the hex digest, then a separator and "-" for stdin. Keeping the first 64
// characters leaves only the digest.
std::string sha256sum(const std::string& bytes) { return run_tool("sha256sum", {"-"}, bytes).substr(0, 64); }

// Both steps run the way production input does: read_json first, then the conversation rules. On
// failure the error is reported and an empty Conversation is returned, so the test carries on to
// its own checks.
Conversation must_parse(const std::string& text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  auto c = conversation_from_json(v.value());
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : Conversation{};
}

// The first form gives only the required fields. The second spells out every default in another
// key order. Both must yield the same canonical bytes and so the same id, and identifier() of
// those bytes must match sha256sum's digest.
TEST(ConversationId, WorkedExampleWhateverTheKeyOrderAndNulls) {
  // Pins the literal's length, so an accidental edit to it fails here instead of surfacing as a
  // mismatched id.
  ASSERT_EQ(kWorkedExample.size(), 195u);
  const std::string expected_id = sha256sum(std::string(kWorkedExample));
  ASSERT_EQ(expected_id.size(), 64u);
  const char* forms[] = {
      R"({"title":"Notes","source":"claude","messages":[{"role":"user","content":"hi"}]})",
      R"({"messages":[{"content":"hi","timestamp":null,"role":"user"}],"summary":null,"source_id":null,)"
      R"("coverage":"provided_messages","source":"claude","title":"Notes"})",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const Conversation c = must_parse(form);
    const json keyed{{"conversation", stored_form(c)}, {"original_id", nullptr}};
    EXPECT_EQ(encoded(keyed).value(), kWorkedExample);
    EXPECT_EQ(conversation_id(c, std::nullopt).value(), expected_id);
    EXPECT_EQ(identifier(kWorkedExample), expected_id);
  }
  // the same content imported from a file gets another id
  const Conversation c = must_parse(forms[0]);
  // A non-null original_id, here 64 'a's, is part of the hashed object, so the same conversation
  // gets a different id.
  EXPECT_NE(conversation_id(c, std::string(64, 'a')).value(), expected_id);
}

TEST(Encoded, EscapesOnlyWhatTheRuleSays) {
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"a\tb", "\"a\\tb\""},
      {std::string("\x01", 1), "\"\\u0001\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x1f", "\"\\u001f\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(encoded(json(c.text)).value(), c.stored);
  }
  // Keys come out sorted ("a" before "b") whatever the insertion order; array elements keep their
  // order.
  EXPECT_EQ(encoded(json{{"b", 1}, {"a", {-2, true, nullptr}}}).value(), R"({"a":[-2,true,null],"b":1})");
}

// The marker's encoding must match the stored constant byte for byte, and its length is pinned at
// 39.
TEST(Marker, IsThirtyNineCanonicalBytes) {
  EXPECT_EQ(kMarkerBytes.size(), 39u);
  EXPECT_EQ(encoded(marker()).value(), kMarkerBytes);
}

// Random texts drawn from the characters the escaping rule cares about.
std::string random_text(std::mt19937& rng, std::size_t max_len) {
  // Each entry is a whole character, so any concatenation stays valid UTF-8. The pool covers every
  // class the escaper treats differently, plus sequences of two, three and four bytes.
  static const std::vector<std::string> pool = {
      "a", "Z", "0", " ", "\"", "\\", "/", "\t", "\n", "\r", "\b", "\f", std::string("\0", 1), "\x01", "\x1f", "\x7f",
      "\xC3\xA9", "\xE4\xB8\xAD", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xC2\x80"};
  std::string out;
  // The number of picks is drawn from 0..max_len, so empty texts occur. For example, max_len 20
  // gives 0 to 20 picks and at most 80 bytes, since a pick is at most four bytes.
  const std::size_t n = rng() % (max_len + 1);
  for (std::size_t i = 0; i < n; ++i) out += pool[rng() % pool.size()];
  return out;
}

// Builds 200 random conversations and feeds their JSON lines to a Python script that fills the
// same defaults and prints the digest and hex bytes of each one. Both values are then compared
// with conversation_id() and encoded() on the parsed Conversation.
TEST(Encoded, SameBytesAndIdsAsPythonOnGeneratedConversations) {
  // A fixed seed draws the same conversations on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20261215);
  std::string lines;
  std::vector<Conversation> conversations;
  for (int k = 0; k < 200; ++k) {
    // Title and source start with a letter so they meet the 1-character minimum; the other texts
    // may be empty, which the rules allow.
    json in = {{"title", "t" + random_text(rng, 20)}, {"source", "s" + random_text(rng, 10)}};
    if (rng() % 2) in["source_id"] = random_text(rng, 10);
    // When summary is set, one time in three it is an explicit null. This checks that an explicit
    // null and an absent field encode alike.
    if (rng() % 2) in["summary"] = rng() % 3 ? json(random_text(rng, 30)) : json(nullptr);
    if (rng() % 2) in["coverage"] = rng() % 2 ? "summary_only" : "imported_export";
    json messages = json::array();
    for (std::size_t m = 0, n = 1 + rng() % 4; m < n; ++m) {
      json msg = {{"role", "r" + random_text(rng, 5)}, {"content", random_text(rng, 60)}};
      if (rng() % 2) msg["timestamp"] = random_text(rng, 8);
      messages.push_back(msg);
    }
    in["messages"] = messages;
    auto c = conversation_from_json(in);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conversations.push_back(std::move(c).value());
    // dump() escapes newlines inside strings, so each conversation stays on one line for the
    // script's split on "\n".
    lines += in.dump() + "\n";
  }
  // The split drops the empty piece after the final newline. setdefault fills only missing keys,
  // so given values and explicit nulls are kept as they are.
  const std::string script = R"(
import hashlib, json, sys
for line in sys.stdin.buffer.read().decode("utf-8").split("\n")[:-1]:
    c = json.loads(line)
    for k, d in (("source_id", None), ("summary", None), ("coverage", "provided_messages")):
        c.setdefault(k, d)
    for m in c["messages"]:
        m.setdefault("timestamp", None)
    b = json.dumps({"conversation": c, "original_id": None}, sort_keys=True, separators=(",", ":"),
                   ensure_ascii=False).encode("utf-8")
    print(hashlib.sha256(b).hexdigest(), b.hex())
)";
  const std::string out = run_tool("/usr/bin/python3", {"-c", script}, lines);
  std::size_t pos = 0;
  for (const Conversation& c : conversations) {
    // The script writes one line per conversation, in input order, as "<digest> <hex bytes>". The
    // expected line is built the same way from conversation_id() and a hex dump of encoded().
    const std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const json keyed{{"conversation", stored_form(c)}, {"original_id", nullptr}};
    const std::string bytes = encoded(keyed).value();
    std::string hex;
    for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(line, conversation_id(c, std::nullopt).value() + " " + hex);
  }
  // spot-check the hash against a third tool
  const json first{{"conversation", stored_form(conversations[0])}, {"original_id", nullptr}};
  // sha256sum checks the first conversation's digest a third way.
  EXPECT_EQ(sha256sum(encoded(first).value()), conversation_id(conversations[0], std::nullopt).value());
}

std::string repeat(std::size_t n, const std::string& unit = "x") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Each case changes one field of a valid base. An empty problem means the change must be accepted;
// otherwise the error must contain the problem text as a substring, which lets "coverage null"
// match only the prefix. Lengths count code points: 40 two-byte accents (80 bytes) are a valid
// role, and 500 three-byte characters are a valid title.
TEST(ConversationFromJson, RulesTable) {
  const json base = {{"title", "T"}, {"source", "claude"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"no messages", [](json& j) { j["messages"] = json::array(); }, "messages: must have 1 to 10,000 entries (has 0)"},
      {"10,001 messages",
       [](json& j) { j["messages"] = json::array(); for (int i = 0; i < 10'001; ++i) j["messages"].push_back({{"role", "u"}, {"content", ""}}); },
       "messages: must have 1 to 10,000 entries (has 10,001)"},
      {"10,000 messages",
       [](json& j) { j["messages"] = json::array(); for (int i = 0; i < 10'000; ++i) j["messages"].push_back({{"role", "u"}, {"content", ""}}); },
       ""},
      {"role of 41", [](json& j) { j["messages"][0]["role"] = repeat(41); }, "messages[0].role: must have 1 to 40 characters (has 41)"},
      {"role of 40 accents", [](json& j) { j["messages"][0]["role"] = repeat(40, "\xC3\xA9"); }, ""},
      {"empty role", [](json& j) { j["messages"][0]["role"] = ""; }, "messages[0].role: must have 1 to 40 characters (has 0)"},
      {"title of 501", [](json& j) { j["title"] = repeat(501); }, "title: must have 1 to 500 characters (has 501)"},
      {"title of 500 CJK", [](json& j) { j["title"] = repeat(500, "\xE4\xB8\xAD"); }, ""},
      {"empty title", [](json& j) { j["title"] = ""; }, "title: must have 1 to 500 characters (has 0)"},
      {"source of 101", [](json& j) { j["source"] = repeat(101); }, "source: must have 1 to 100 characters (has 101)"},
      {"source_id of 501", [](json& j) { j["source_id"] = repeat(501); }, "source_id: must have at most 500 characters (has 501)"},
      {"summary of 20,001", [](json& j) { j["summary"] = repeat(20'001); }, "summary: must have at most 20,000 characters (has 20,001)"},
      {"summary of 20,000", [](json& j) { j["summary"] = repeat(20'000); }, ""},
      {"content of 1,000,001", [](json& j) { j["messages"][0]["content"] = repeat(1'000'001); }, "messages[0].content: must have at most 1,000,000 characters (has 1,000,001)"},
      {"tags on the conversation", [](json& j) { j["tags"] = json::array(); }, "tags: is not an allowed field"},
      {"tags on a message", [](json& j) { j["messages"][0]["tags"] = "x"; }, "messages[0].tags: is not an allowed field"},
      {"coverage summary", [](json& j) { j["coverage"] = "summary"; }, "coverage: must be one of provided_messages, summary_only, imported_export"},
      {"coverage null", [](json& j) { j["coverage"] = nullptr; }, "coverage: must be one of"},
      {"number as title", [](json& j) { j["title"] = 5; }, "title: must be a text"},
      {"number as content", [](json& j) { j["messages"][0]["content"] = 5; }, "messages[0].content: must be a text"},
      {"number as timestamp", [](json& j) { j["messages"][0]["timestamp"] = 5; }, "messages[0].timestamp: must be a text or null"},
      {"missing title", [](json& j) { j.erase("title"); }, "title: is required"},
      {"missing content", [](json& j) { j["messages"][0].erase("content"); }, "messages[0].content: is required"},
      {"message not an object", [](json& j) { j["messages"][0] = "hi"; }, "messages[0]: must be an object"},
      {"messages not a list", [](json& j) { j["messages"] = "hi"; }, "messages: must be a list"},
      {"empty content", [](json& j) { j["messages"][0]["content"] = ""; }, ""},
      {"untrimmed title", [](json& j) { j["title"] = "  T  "; }, ""},
      {"timestamp of any form", [](json& j) { j["messages"][0]["timestamp"] = "yesterday"; }, ""},
      {"summary_only", [](json& j) { j["coverage"] = "summary_only"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json in = base;
    c.change(in);
    const auto got = conversation_from_json(in);
    if (c.problem.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Every refusal, whatever the field, has kind InvalidInput.
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(got.error().message().find(c.problem), std::string::npos) << got.error().message();
  }
}

TEST(ConversationFromJson, DefaultsAndUntrimmedTexts) {
  // The spaces around the title are kept as given. Absent optional fields come back as nullopt,
  // with coverage at provided_messages.
  const Conversation c = must_parse(R"({"title":" T ","source":"s","messages":[{"role":"u","content":""}]})");
  EXPECT_EQ(c.coverage, Coverage::provided_messages);
  EXPECT_EQ(c.title, " T ");
  EXPECT_FALSE(c.source_id || c.summary || c.messages[0].timestamp);
}

TEST(ConversationFromJson, LoneSurrogateIsRefusedNamingTheField) {
  // read_json accepts the escaped lone surrogate, so the refusal, naming the field, must come from
  // the conversation rules.
  const auto v = read_json(R"({"title":"T","source":"s","messages":[{"role":"u","content":"x\ud800y"}]})");
  ASSERT_TRUE(v.ok());
  const auto c = conversation_from_json(v.value());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("messages[0].content: must be Unicode text"), std::string::npos);
}

TEST(Validate, DirectConstructionFollowsTheSameRules) {
  // A Conversation built directly skips the JSON step but must meet the same length, count and
  // UTF-8 rules.
  Conversation c{.title = "T", .source = "s", .messages = {{.role = repeat(41), .content = "x"}}};
  auto r = validate(c);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("messages[0].role: must have 1 to 40 characters (has 41)"), std::string::npos);
  c.messages[0].role = "user";
  EXPECT_TRUE(validate(c).ok());
  c.messages.clear();
  EXPECT_FALSE(validate(c).ok());
  // The content is not well-formed UTF-8, so validation must refuse it.
  c.messages.push_back({.role = "u", .content = "\xED\xA0\x80"});
  EXPECT_FALSE(validate(c).ok());
  // and a lone surrogate that slipped past fails at the encoder all the same
  EXPECT_FALSE(conversation_id(c, std::nullopt).ok());
}

// Empty title and source give 2 problems, and each of the 50 messages adds two more (an empty role
// and a number as content), for 102 in all. Ten are listed, so the message ends with "; and 92
// more".
TEST(Validate, ManyProblemsAreCountedNotAllListed) {
  json in = {{"title", ""}, {"source", ""}, {"messages", json::array()}};
  for (int i = 0; i < 50; ++i) in["messages"].push_back({{"role", ""}, {"content", 1}});
  const auto r = conversation_from_json(in);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("; and 92 more"), std::string::npos) << r.error().message();
}

TEST(Record, StoredInSortedOrderWithSavedAt) {
  const Conversation c = must_parse(R"({"title":"Notes","source":"claude","messages":[{"role":"user","content":"hi"}]})");
  const std::string id = conversation_id(c, std::nullopt).value();
  const std::string bytes = encoded(conversation_record(c, id, std::nullopt, "2026-12-15T08:00:00+00:00")).value();
  // The record is the stored form plus id, original_id and saved_at, with all keys sorted, so id
  // falls between coverage and messages and saved_at before source.
  EXPECT_EQ(bytes, R"({"coverage":"provided_messages","id":")" + id +
                       R"(","messages":[{"content":"hi","role":"user","timestamp":null}],"original_id":null,)"
                       R"("saved_at":"2026-12-15T08:00:00+00:00","source":"claude","source_id":null,)"
                       R"("summary":null,"title":"Notes"})");
  EXPECT_EQ(conversation_path(id), "conversations/" + id + ".json");
}

// Fractions are truncated to microseconds: 1000 ns prints .000001, 999 ns is below one microsecond
// and drops the fraction entirely, and 123456789 ns prints .123456. A whole second gets no
// fraction at all.
TEST(SavedAt, SixDigitsOrNone) {
  struct Case {
    struct timespec t;
    const char* text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1765785600, 1000}, "2025-12-15T08:00:00.000001+00:00"},
      {{1765785600, 999}, "2025-12-15T08:00:00+00:00"},  // below a microsecond
      {{1765785600, 123456789}, "2025-12-15T08:00:00.123456+00:00"},
      {{951782400, 500000000}, "2000-02-29T00:00:00.500000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_saved_at(c.t), c.text);
}

// The encoding starts with the sorted keys, and reading it back must round-trip. An extra key, a
// negative size or a missing mime must each be refused.
TEST(FileEntry, RoundTripAndStrictShape) {
  const FileEntry e{.file_id = std::string(64, 'b'), .name = "a.png", .mime = "image/png", .size = 5,
                    .title = "", .description = "d", .text = "", .saved_at = "2026-01-01T00:00:00+00:00"};
  const std::string bytes = encoded(file_entry_json(e)).value();
  EXPECT_EQ(bytes.find(R"({"description":"d","file_id":")"), 0u);
  const auto back = file_entry_from_json(read_json(bytes).value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->size, 5u);
  EXPECT_EQ(back->name, "a.png");
  json extra = file_entry_json(e);
  extra["x"] = 1;
  EXPECT_FALSE(file_entry_from_json(extra).ok());
  json negative = file_entry_json(e);
  negative["size"] = -1;
  EXPECT_FALSE(file_entry_from_json(negative).ok());
  json missing = file_entry_json(e);
  missing.erase("mime");
  EXPECT_FALSE(file_entry_from_json(missing).ok());
}

}  // namespace
}  // namespace zub::vault
