/*
 * Tests for the import reader, through parse_import on files in a temporary directory or
 * parse_import_bytes on literals. They cover text documents and their titles, the size cap checked
 * before reading, the chat export fixture from the source tree, timestamp number texts, a table of
 * refusals compared by message prefix, and vault-shaped JSON keeping its coverage.
 */
#include "vault/import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "util/process/testing.h"
#include "vault/constants.h"

namespace zub::vault {
namespace {

using process::testing::TempDir;

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_all(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string source_dir() {
  const char* dir = std::getenv("ZUB_SOURCE_DIR");
  // ZUB_SOURCE_DIR in the environment overrides the built-in default, so the fixture is found
  // wherever the test runs.
  return dir ? dir : ZUB_SOURCE_DIR_DEFAULT;
}

std::string error_of(std::string_view name, std::string_view bytes) {
  auto r = parse_import_bytes(name, bytes);
  // A success becomes a marker text, so callers compare messages only.
  return r.ok() ? std::string("(succeeded)") : r.error().message();
}

TEST(ImportTest, TextDocuments) {
  TempDir dir;
  const struct { const char* name; const char* title; } names[] = {
      {"notes.MD", "notes"}, {"notes.tar.txt", "notes.tar"}, {"Read Me.Txt", "Read Me"}};
  for (const auto& n : names) {
    write_all(dir / n.name, "\xEF\xBB\xBF# Über 日本\n");
    auto r = parse_import(dir / n.name);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->conversations.size(), 1u);
    const Conversation& c = r->conversations[0];
    EXPECT_EQ(c.title, n.title);
    EXPECT_EQ(c.source, "text-import");
    EXPECT_EQ(c.coverage, Coverage::imported_export);
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].role, "document");
    EXPECT_EQ(c.messages[0].content, "# Über 日本\n") << "the byte-order mark is dropped";
    EXPECT_FALSE(c.messages[0].timestamp);
    EXPECT_FALSE(c.source_id);
    EXPECT_FALSE(c.summary);
    // The returned bytes still start with the byte-order mark that the content dropped.
    EXPECT_EQ(r->bytes, "\xEF\xBB\xBF# Über 日本\n") << "the bytes as read";
  }
  // Debian's own documentation
  for (const char* doc : {"/usr/share/doc/zstd/TESTING.md", "/usr/share/doc/dpkg/spec/frontend-api.txt"}) {
    // Documents missing on this machine are skipped; the content must match the file byte for
    // byte.
    if (::access(doc, R_OK) != 0) continue;
    auto r = parse_import(doc);
    ASSERT_TRUE(r.ok()) << doc << ": " << r.error().message();
    EXPECT_EQ(r->conversations[0].messages[0].content, read_all(doc));
  }
  EXPECT_NE(error_of("bad.txt", "ok \xC3("), "(succeeded)");
  const std::string long_text(kMaxContent + 1, 'x');
  // One character over the content limit must be refused, with a message containing "1,000,000".
  EXPECT_NE(error_of("long.md", long_text).find("1,000,000"), std::string::npos) << error_of("long.md", long_text);
}

TEST(ImportTest, TooLargeRefusedBeforeReading) {
  TempDir dir;
  const std::string big = dir / "big.json";
  write_all(big, "");
  // truncate makes a file of MAX_IMPORT + 1 bytes without writing them, so only the stat check can
  // refuse it this early.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(MAX_IMPORT + 1)), 0);
  auto again = parse_import(big);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kImportTooLarge);
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(MAX_IMPORT)), 0);
  auto at_cap = parse_import(big);
  ASSERT_FALSE(at_cap.ok());
  // At exactly MAX_IMPORT the file is read, and its zero bytes fail as JSON instead.
  EXPECT_NE(at_cap.error().message(), kImportTooLarge) << "64 MiB exactly is read (and is not JSON)";
}

TEST(ImportTest, ChatExportTakesTheCurrentBranchOldestFirst) {
  auto r = parse_import(source_dir() + "/vault/testdata/import/chat-export.json");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->conversations.size(), 2u);
  const Conversation& c = r->conversations[0];
  EXPECT_EQ(c.title, "Trip");
  EXPECT_EQ(c.source, "chatgpt");
  EXPECT_EQ(c.source_id, "conv-1") << "an empty id gives way to conversation_id";
  EXPECT_EQ(c.coverage, Coverage::imported_export);
  // The branch oldest first: the content-less assistant message reads "{}", a float 1700000000.0
  // keeps ".0", an integer time keeps its digits and a tiny float takes exponent form.
  const struct { const char* role; const char* content; std::optional<std::string> ts; } want[] = {
      {"system", "Be helpful.", std::nullopt},
      {"user",
       "Look\n{\"content_type\": \"image_asset_pointer\", \"asset_pointer\": \"file-service://x\", \"size_bytes\": 12, "
       "\"width\": 3}",
       "1700000000.5"},
      {"tool", "{\"content_type\": \"code\", \"text\": \"print(1)\", \"language\": \"python\"}", "1700000000.0"},
      {"unknown", "no author, café 日本", "1700000001"},
      {"assistant", "{}", "1e-05"},
  };
  ASSERT_EQ(c.messages.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(c.messages[i].role, want[i].role) << i;
    EXPECT_EQ(c.messages[i].content, want[i].content) << i;
    EXPECT_EQ(c.messages[i].timestamp, want[i].ts) << i;
  }
  // The second item has no usable title, so it is called Untitled.
  EXPECT_EQ(r->conversations[1].title, "Untitled");
  EXPECT_EQ(r->conversations[1].source_id, "conv-2");
}

TEST(ImportTest, NumberTextsReadBackAsPythonWritesThem) {
  // Values on both sides of the 1e16 and 1e-4 bounds, negative and zero values, the smallest
  // subnormal and a value that needs 17 digits.
  const struct { double v; const char* text; } table[] = {
      {1700000000.5, "1700000000.5"}, {1700000000.0, "1700000000.0"}, {1e16, "1e+16"}, {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"}, {0.0, "0.0"}, {1e22, "1e+22"}, {12345678901234567.0, "1.2345678901234568e+16"},
      {-2.5, "-2.5"}, {9999999999999998.0, "9999999999999998.0"}, {0.1, "0.1"}, {5e-324, "5e-324"}};
  for (const auto& t : table) EXPECT_EQ(number_text(t.v), t.text);
}

TEST(ImportTest, FailuresTable) {
  const std::string node = R"("m": {"parent": null, "message": {"content": {"parts": ["x"]}}})";
  std::string many = R"({"current_node": "n0", "mapping": {)";
  // A chain n0 -> n1 -> ... -> n10000 of 10,001 nodes, each with a message, is one more than
  // validate allows.
  for (int i = 0; i < 10'001; ++i) {
    many += (i ? "," : "") + std::string("\"n") + std::to_string(i) + R"(": {"parent": )" +
            (i == 10'000 ? std::string("null") : "\"n" + std::to_string(i + 1) + "\"") +
            R"(, "message": {"content": {"parts": ["x"]}}})";
  }
  many += "}}";
  // In order: no or null current_node, a two-node cycle, a parent or current_node naming no node,
  // branches without messages, an empty list, a non-object item, nesting past the reader's cap, a
  // disallowed field, too many messages and ill-formed UTF-8.
  const struct { std::string bytes; std::string error; } cases[] = {
      {R"({"mapping": {)" + node + "}}", std::string(kMissingCurrentNode)},
      {R"({"current_node": null, "mapping": {)" + node + "}}", std::string(kMissingCurrentNode)},
      {R"({"current_node": "a", "mapping": {"a": {"parent": "b", "message": {}}, "b": {"parent": "a"}}})",
       std::string(kBrokenChain)},
      {R"({"current_node": "a", "mapping": {"a": {"parent": "gone", "message": {}}}})", std::string(kBrokenChain)},
      {R"({"current_node": "nowhere", "mapping": {)" + node + "}}", std::string(kBrokenChain)},
      {R"([{"current_node": "m", "mapping": {"m": {"parent": null, "message": null}}},
          {"current_node": "m", "mapping": {"m": {"parent": null}}}])",
       std::string(kNothingImported)},
      {"[]", std::string(kNothingImported)},
      {"[1]", "Every item of the import must be an object."},
      {std::string(100'000, '['), "JSON nests deeper than 64 levels (at byte 64)"},
      {R"({"title": "t", "source": "s", "messages": [{"role": "user", "content": "x"}], "id": "x"})",
       "invalid conversation: id: is not an allowed field"},
      {many, "invalid conversation: messages: must have 1 to 10,000 entries (has 10,001)"},
      {"{\"a\": \"\xC3(\"}", "JSON is not valid"},
  };
  for (const auto& c : cases) {
    // Only the start of each message is compared, so text after the fixed part may vary.
    EXPECT_EQ(error_of("export.json", c.bytes).substr(0, c.error.size()), c.error) << c.bytes.substr(0, 120);
  }
}

TEST(ImportTest, VaultShapedJsonKeepsItsCoverage) {
  auto r = parse_import_bytes("mine.json", "\xEF\xBB\xBF" R"({"title": "T", "source": "s", "coverage": "summary_only",
      "messages": [{"role": "user", "content": "x"}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  // A vault-shaped item keeps its own coverage instead of being set to imported_export.
  EXPECT_EQ((*r)[0].coverage, Coverage::summary_only);
  EXPECT_EQ((*r)[0].title, "T");
}

}  // namespace
}  // namespace zub::vault
