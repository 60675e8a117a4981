// The writer's layouts, escaping and numbers; Python's json module is the
// independent reader and, for everything but doubles, the independent writer.
#include "util/json_writer.h"

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zub::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A failed write records a test failure with the full display() text and returns "", so the
// caller's comparison also fails.
std::string written(const json& v, const Style& s = kCanonical) {
  auto r = write(v, s);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? r.value() : std::string();
}

// Runs /usr/bin/python3 on `script` with `input` as the file named by argv[1];
// returns what it printed, with its exit status.
struct PyRun {
  int status;
  std::string output;
};
PyRun python(const std::string& script, const std::string& input) {
  // The process id in the file names keeps concurrent runs of this test from overwriting each
  // other's files.
  const std::string base = fmt::format("{}zub-json-test-{}-", ::testing::TempDir(), ::getpid());
  const std::string script_path = base + "script.py", input_path = base + "input";
  std::ofstream(script_path, std::ios::binary) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  PyRun r{-1, {}};
  // stderr is merged into the output so a Python traceback shows in the failure message. status
  // stays -1 if popen fails.
  if (FILE* p = ::popen(fmt::format("/usr/bin/python3 '{}' '{}' 2>&1", script_path, input_path).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // pclose returns the wait status, so 0 means python3 exited with 0.
    r.status = ::pclose(p);
  }
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  return r;
}

// The raw bits as 16 hex digits let Python compare exact doubles, sign of zero included.
std::string bits_hex(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return fmt::format("{:016x}", u);
}

TEST(FormatDouble, Table) {
  const struct { double v; const char* want; } cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {2.0, "2.0"}, {-2.5, "-2.5"}, {0.1, "0.1"},
      {0.5, "0.5"}, {123.456, "123.456"}, {1e-5, "0.00001"}, {1.9948e-05, "0.000019948"},
      {9.99e-6, "9.99e-6"}, {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"}, {1e16, "1e16"}, {-1e16, "-1e16"},
      {123456789012345680000.0, "1.2345678901234568e20"}, {DBL_MAX, "1.7976931348623157e308"},
      {DBL_MIN, "2.2250738585072014e-308"}, {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {2.225073858507201e-308, "2.225073858507201e-308"} /* largest denormal */,
      {std::nan(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.want) << c.want;
}

// Python reads every form back to the same double, and its repr (the shortest
// round trip) has the same significant digits as ours.
constexpr const char* kReadDoubles = R"PY(
import json, struct, sys
def digits(text):
    m = text.lower().lstrip('-').split('e')[0].replace('.', '')
    return m.strip('0')
bad = 0
for line in open(sys.argv[1]):
    bits, text = line.split()
    v = json.loads(text)
    if struct.pack('>d', v).hex() != bits or digits(text) != digits(repr(v)):
        print('mismatch', bits, text, repr(v)); bad += 1
print('checked' if bad == 0 else 'failed')
)PY";

TEST(FormatDouble, PythonReadsBackTheSameShortestDouble) {
  std::vector<double> values = {0.0, -0.0, 1.0, 0.1, 1e-5, 9.99e-6, 1e16, 1.5e-7, 123456789012345680000.0,
                                DBL_MAX, -DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(),
                                2.225073858507201e-308, 0.30000000000000004, 1e22, 1e23, 5e-5, 0.000099};
  // A fixed seed makes the random values the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {  // random bit patterns cover every exponent
    std::uint64_t u = rng();
    double v;
    std::memcpy(&v, &u, sizeof v);
    // Non-finite values are dropped: they are written as null, which reads back as no double at
    // all.
    if (std::isfinite(v)) values.push_back(v);
  }
  for (int e = -330; e <= 310; ++e) {
    // 1.25 times every power of ten walks each decimal exponent across both switch points. Results
    // that overflow are dropped; those that underflow become denormals or zero.
    if (const double v = std::pow(10.0, e) * 1.25; std::isfinite(v)) values.push_back(v);
  }
  std::string input;
  for (const double v : values) {
    const std::string text = format_double(v);
    const double a = std::fabs(v);
    // The plain range is restated here apart from format_double, so a shifted threshold shows up
    // as a mismatch.
    const bool plain = a == 0 || (a >= 1e-5 && a < 1e16);
    EXPECT_EQ(text.find('e') == std::string::npos, plain) << text;
    if (plain) {
      EXPECT_NE(text.find('.'), std::string::npos) << text;
    }
    EXPECT_EQ(text.find('+'), std::string::npos) << text;
    // Each line is "bits text", the two fields the Python script splits.
    input += bits_hex(v) + " " + text + "\n";
  }
  const PyRun r = python(kReadDoubles, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "checked\n");
}

TEST(Quote, EscapingPerMode) {
  const struct { std::string in; const char* minimal; const char* ascii; } cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\"", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\"", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\"", "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"/ \x7f", "\"/ \x7f\"", "\"/ \x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\"", "\"\\u00e9\""},
      {"\xe2\x82\xac\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x82\xac\xe2\x80\xa8\xe2\x80\xa9\"", "\"\\u20ac\\u2028\\u2029\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\"\\udbff\\udfff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in, Escaping::minimal, BadUtf8::reject).value(), c.minimal) << c.minimal;
    EXPECT_EQ(quote(c.in, Escaping::ascii, BadUtf8::reject).value(), c.ascii) << c.ascii;
  }
}

TEST(Quote, BadUtf8IsRefusedOrReplacedNeverWritten) {
  // a lone surrogate as UTF-8 bytes, an overlong, a stray byte, a cut sequence
  for (const std::string bad : {"\xed\xa0\x80", "\xc0\xaf", "a\xffz", "\xe2\x82"}) {
    // Each of the four inputs is refused, and the message never quotes the bad bytes.
    const auto refused = quote(bad, Escaping::minimal, BadUtf8::reject);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), "a text to write as JSON is not valid UTF-8");
  }
  // The stray byte becomes one replacement character; the ascii form writes it as an escape
  // instead.
  EXPECT_EQ(quote("a\xffz", Escaping::minimal, BadUtf8::replace).value(), "\"a\xef\xbf\xbdz\"");
  EXPECT_EQ(quote("a\xffz", Escaping::ascii, BadUtf8::replace).value(), "\"a\\ufffdz\"");
  // keys go through the same rule
  json doc;
  // The bad byte is in a key, not a value, so it tests the key path of container().
  doc["k\xff"] = 1;
  EXPECT_FALSE(write(doc, kCanonical).ok());
  EXPECT_EQ(written(doc, kCompact), "{\"k\xef\xbf\xbd\":1}");
  json in_array = json::array({"ok", "\xed\xa0\x80"});
  EXPECT_FALSE(write(in_array, kPretty).ok());
  // The three bytes of the encoded surrogate each become a replacement character, as the expected
  // text shows.
  EXPECT_EQ(written(in_array, kSpaced), "[\"ok\", \"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]");
}

TEST(Write, CanonicalRecordsByteForByte) {
  const json marker = {{"version", 1}, {"format", "zub-chat-vault"}};
  // The exact size pins the canonical text: no spaces, keys sorted, nothing after the closing
  // brace.
  EXPECT_EQ(written(marker), "{\"format\":\"zub-chat-vault\",\"version\":1}");
  EXPECT_EQ(written(marker).size(), 39u);

  json message = {{"role", "user"}, {"content", "hi"}, {"timestamp", nullptr}};
  json conversation = {{"title", "Notes"},       {"source", "claude"}, {"source_id", nullptr},
                       {"summary", nullptr},     {"messages", json::array({message})},
                       {"coverage", "provided_messages"}};
  const std::string id_text = written({{"original_id", nullptr}, {"conversation", conversation}});
  EXPECT_EQ(id_text,
            "{\"conversation\":{\"coverage\":\"provided_messages\",\"messages\":[{\"content\":\"hi\",\"role\":\"user\","
            "\"timestamp\":null}],\"source\":\"claude\",\"source_id\":null,\"summary\":null,\"title\":\"Notes\"},"
            "\"original_id\":null}");
  // Byte counts pin the text that is hashed, so any change of layout or key order breaks this
  // test.
  EXPECT_EQ(id_text.size(), 195u);

  message["content"] = "tab\there \x01 caf\xc3\xa9 \xe4\xb8\xad";
  EXPECT_EQ(written(message), "{\"content\":\"tab\\there \\u0001 caf\xc3\xa9 \xe4\xb8\xad\",\"role\":\"user\",\"timestamp\":null}");
}

TEST(Write, BackupResultLines) {
  json run = {{"vss", false}, {"usn_missed", false}, {"unchanged", 0}, {"streams", 0}, {"stored_bytes", 1650},
              {"skipped", 0}, {"secs", 0.5}, {"packs", 1}, {"new_bytes", 3500}, {"meta_failures", 0},
              {"kind", "backup-run"}, {"files", 2}, {"exit_code", 0}, {"bytes_read", 3500}, {"bytes", 3500}};
  std::string id;
  for (int i = 0; i < 8; ++i) id += "3fa9c01e";
  // Unsigned values such as 0u and uint64 1 are written in decimal exactly like signed ones.
  run["snapshot"] = {{"time", 1700000000}, {"source", "/Users/me/Documents"}, {"skipped", 0u},
                     {"seq", std::uint64_t{1}}, {"id", id}, {"host", ""}};
  EXPECT_EQ(written(run, kCompact),
            "{\"bytes\":3500,\"bytes_read\":3500,\"exit_code\":0,\"files\":2,\"kind\":\"backup-run\","
            "\"meta_failures\":0,\"new_bytes\":3500,\"packs\":1,\"secs\":0.5,\"skipped\":0,\"snapshot\":{\"host\":\"\","
            "\"id\":\"" + id + "\",\"seq\":1,\"skipped\":0,\"source\":\"/Users/me/Documents\",\"time\":1700000000},"
            "\"stored_bytes\":1650,\"streams\":0,\"unchanged\":0,\"usn_missed\":false,\"vss\":false}");
  const json empty_list = {{"kind", "backup-list"}, {"last_drill", nullptr}, {"problems", json::array()},
                           {"snapshots", json::array()}, {"verified", nullptr}};
  EXPECT_EQ(written(empty_list, kCompact),
            "{\"kind\":\"backup-list\",\"last_drill\":null,\"problems\":[],\"snapshots\":[],\"verified\":null}");
  // 2.0 keeps ".0" through format_double; -7 and UINT64_MAX come from the signed and unsigned
  // cases.
  EXPECT_EQ(written({{"secs", 2.0}, {"t", -7}, {"u", UINT64_MAX}}, kCompact),
            "{\"secs\":2.0,\"t\":-7,\"u\":18446744073709551615}");
}

TEST(Write, SortedByUnsignedBytesOrderedByInsertion) {
  ordered_json ordered;
  for (const char* k : {"z", "\xc3\xa9", "a", "Z", "~", "a\x01"}) ordered[k] = 1;
  // A dump and parse round trip turns the ordered_json into a json, whose std::map keeps its keys
  // sorted.
  const json sorted = json::parse(ordered.dump());
  // Unsigned byte order puts 'Z' before 'a', "a" before "a\x01", and '~' before any byte at or
  // above 0x80.
  EXPECT_EQ(written(sorted), "{\"Z\":1,\"a\":1,\"a\\u0001\":1,\"z\":1,\"~\":1,\"\xc3\xa9\":1}");
  auto r = write(ordered, kCanonical);
  ASSERT_TRUE(r.ok());
  // The same keys written from the ordered_json keep their insertion order.
  EXPECT_EQ(r.value(), "{\"z\":1,\"\xc3\xa9\":1,\"a\":1,\"Z\":1,\"~\":1,\"a\\u0001\":1}");
}

TEST(Write, PrettyPlanFile) {
  const auto plan = [](const char* id, ordered_json schedule) {
    return ordered_json{{"id", id}, {"name", "Docs"}, {"source", "/Users/me/Documents"},
                        {"repository", "/Volumes/B/r\xc3\xa9po"}, {"schedule", schedule},
                        {"keep", {{"last", 5}, {"daily", 7}, {"weekly", 4}, {"monthly", 12}}},
                        {"paused", false}, {"created", -5}};
  };
  const ordered_json plans = ordered_json::array(
      {plan("p1a", {{"kind", "daily"}, {"at", "09:30"}}), plan("p2b", {{"kind", "manual"}})});
  // {ID} and {SCHEDULE} are filled by the fill lambda below, so both plans share one expected
  // layout.
  const std::string one =
      "  {\n"
      "    \"id\": \"{ID}\",\n"
      "    \"name\": \"Docs\",\n"
      "    \"source\": \"/Users/me/Documents\",\n"
      "    \"repository\": \"/Volumes/B/r\xc3\xa9po\",\n"
      "    \"schedule\": {\n"
      "{SCHEDULE}"
      "    },\n"
      "    \"keep\": {\n"
      "      \"last\": 5,\n"
      "      \"daily\": 7,\n"
      "      \"weekly\": 4,\n"
      "      \"monthly\": 12\n"
      "    },\n"
      "    \"paused\": false,\n"
      "    \"created\": -5\n"
      "  }";
  const auto fill = [&](const std::string& id, const std::string& schedule) {
    std::string s = one;
    s.replace(s.find("{ID}"), 4, id);
    s.replace(s.find("{SCHEDULE}"), 10, schedule);
    return s;
  };
  const auto r = write(plans, kPretty);
  ASSERT_TRUE(r.ok());
  // Array items are separated by ",\n", the closer sits on its own line, and there is no final
  // line feed.
  EXPECT_EQ(r.value(), "[\n" + fill("p1a", "      \"kind\": \"daily\",\n      \"at\": \"09:30\"\n") + ",\n" +
                           fill("p2b", "      \"kind\": \"manual\"\n") + "\n]");
  EXPECT_EQ(write(ordered_json::array(), kPretty).value(), "[]");
  // Empty containers stay "{}" and "[]" even when nested inside an indented layout.
  EXPECT_EQ(written({{"a", json::object()}, {"b", json::array()}}, kPrettyAscii), "{\n  \"a\": {},\n  \"b\": []\n}");
}

// Python's own writer agrees with ours for every mode on a document without
// doubles. Python also escapes U+007F in its ASCII form, which ours keeps.
constexpr const char* kRewrite = R"PY(
import json, sys
modes = {'canonical': dict(separators=(',', ':'), ensure_ascii=False, sort_keys=True),
         'spaced': dict(ensure_ascii=False, sort_keys=True),
         'spaced_ascii': dict(ensure_ascii=True, sort_keys=True),
         'pretty': dict(indent=2, ensure_ascii=False, sort_keys=True),
         'pretty_ascii': dict(indent=2, ensure_ascii=True, sort_keys=True)}
lines = open(sys.argv[1], encoding='utf-8').read().split('\n@@\n')
doc = json.loads(lines[0])
for name, text in zip(modes, lines):
    mine = json.dumps(doc, **modes[name]).replace('\\u007f', '\x7f')
    print(name, 'same' if mine == text else 'differs: ' + repr(mine) + ' vs ' + repr(text))
)PY";

TEST(Write, EveryModeAgreesWithPython) {
  std::string all;
  for (std::uint32_t cp = 0; cp < 0x300; ++cp) {
    std::string one;
    if (cp < 0x80) one += static_cast<char>(cp);
    else one += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    all += one;
  }
  // Three- and four-byte sequences are appended, so the ascii styles also reach the surrogate-pair
  // path.
  all += "\xe2\x80\xa8\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
  // The same text serves as both a value and a key, so keys are escaped under every style too.
  const json doc = {{"text", all}, {"nested", {{"list", {1, -2, UINT64_MAX, INT64_MIN, true, nullptr, "x"}},
                                               {"empty", json::object()}, {"none", json::array()}}},
                    {all, "key with every character"}, {"deep", json::array({json::object({{"a", json::array({json::array()})}})})}};
  std::string input;
  // The style order must match the modes dict in kRewrite, because zip pairs them by position.
  for (const Style& s : {kCanonical, kSpaced, kSpacedAscii, kPretty, kPrettyAscii}) {
    // "@@" cannot appear in written output, and string line feeds are escaped, so the separator
    // splits the outputs back apart without ambiguity.
    if (!input.empty()) input += "\n@@\n";
    input += written(doc, s);
  }
  const PyRun r = python(kRewrite, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "canonical same\nspaced same\nspaced_ascii same\npretty same\npretty_ascii same\n");
}

TEST(Write, RefusesWhatIsNotJson) {
  json deep = json::array();
  // The first array plus 999 wraps makes exactly kMaxWriteDepth levels, at depths 0 to 999.
  for (int i = 1; i < kMaxWriteDepth; ++i) deep = json::array({std::move(deep)});
  EXPECT_TRUE(write(deep, kCompact).ok());  // exactly the limit
  // One more wrap puts the innermost array at depth 1000, the first depth refused.
  deep = json::array({std::move(deep)});
  const auto too_deep = write(deep, kCompact);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "JSON value nests deeper than 1000 levels");

  const auto binary = write(json::binary({1, 2}), kCompact);
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().message(), "a binary value cannot be written as JSON");
}

}  // namespace
}  // namespace zub::json
