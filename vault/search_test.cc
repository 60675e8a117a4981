/*
 * Checks search over records written through save, plus a files index written straight into
 * snapshot 1's folder. The cases cover term matching across title, summary and messages,
 * newest-first paging, the query and page bounds, a file entry sorted among conversations, and
 * excerpt windows where folding changes the length.
 */
#include "vault/search.h"

#include "vault/canonical.h"
#include "vault/conv_testing.h"
#include "vault/folding.h"
#include "vault/layout.h"
#include "vault/save.h"
#include "util/text.h"

namespace zub::vault {
namespace {

using testing::conversation;

class SearchTest : public testing::VaultFixture {
 protected:
  std::string save_one(const Conversation& c) {
    auto r = save(*vault, c);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // An empty id on failure; the failed expectation is already recorded.
    return r.ok() ? (*r)["conversations"][0]["id"].get<std::string>() : std::string();
  }
  nlohmann::ordered_json find(std::string_view q, std::int64_t limit = 10, std::int64_t offset = 0) {
    auto r = search(*vault, q, limit, offset);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A null value on failure, so the test's later checks fail without a crash.
    return r.ok() ? *r : nlohmann::ordered_json();
  }
};

TEST_F(SearchTest, EveryTermAnywhereInTitleSummaryOrMessages) {
  const std::string id = save_one(conversation("say hello", {"first", "then the WORLD"}));
  save_one(conversation("other", {"hello only"}));
  save_one(conversation("third", {"nothing"}, "Summary: World, hello"));
  auto r = find("Hello World");
  // Only the first (title plus message) and the third (summary) hold both terms; the second lacks
  // "world".
  EXPECT_EQ(r["total"], 2);
  auto ids = std::vector<std::string>{r["results"][0]["id"], r["results"][1]["id"]};
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  for (const auto& m : r["results"]) {
    if (m["id"] != id) continue;
    EXPECT_EQ(m["title"], "say hello");
    EXPECT_EQ(m["source"], "claude");
    EXPECT_EQ(m["coverage"], "provided_messages");
    EXPECT_EQ(m["message_count"], 2);
    // The empty summary leaves two line feeds after the title, and the whole display text fits in
    // the window.
    EXPECT_EQ(m["excerpt"], "say hello\n\nfirst\nthen the WORLD");
  }
  auto none = find("hello absent");
  EXPECT_EQ(none["total"], 0);
  EXPECT_TRUE(none["results"].empty());
  EXPECT_TRUE(none["next_offset"].is_null());
  EXPECT_EQ(find("  ")["total"], 3) << "no terms match everything";
  EXPECT_EQ(find("user")["total"], 0) << "roles are not searched";
}

TEST_F(SearchTest, PagesSortedNewestFirst) {
  std::vector<Conversation> list;
  // All 25 go through one save_many call, so they land in one snapshot with close saved_at times.
  for (int i = 0; i < 25; ++i) list.push_back(conversation("common " + std::to_string(i), {"text"}));
  ASSERT_TRUE(save_many(*vault, list).ok());
  const struct { int offset; std::size_t count; nlohmann::ordered_json next; } pages[] = {
      {0, 10, 10}, {10, 10, 20}, {20, 5, nullptr}, {30, 0, nullptr}};
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& p : pages) {
    auto r = find("COMMON", 10, p.offset);
    EXPECT_EQ(r["total"], 25);
    EXPECT_EQ(r["results"].size(), p.count) << p.offset;
    EXPECT_EQ(r["next_offset"], p.next) << p.offset;
    for (const auto& m : r["results"]) seen.emplace_back(m["saved_at"], m["id"]);
  }
  ASSERT_EQ(seen.size(), 25u);
  // Ascending when reversed means descending by (saved_at, id) in page order.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
}

TEST_F(SearchTest, BoundsRefused) {
  const struct { std::string q; std::int64_t limit, offset; bool ok; } cases[] = {
      {std::string(500, 'q'), 10, 0, true}, {std::string(501, 'q'), 10, 0, false},
      {"日" + std::string(499, 'q'), 50, 0, true},  // characters, not bytes
      {"q", 0, 0, false}, {"q", 51, 0, false}, {"q", 1, -1, false}};
  for (const auto& c : cases) {
    auto r = search(*vault, c.q, c.limit, c.offset);
    EXPECT_EQ(r.ok(), c.ok) << c.q.size() << " " << c.limit << " " << c.offset;
    if (!r.ok()) EXPECT_EQ(r.error().message(), kSearchBounds);
  }
}

TEST_F(SearchTest, SavedFileNewerThanEveryConversationComesFirst) {
  save_one(conversation("report notes", {"the quarterly report"}));
  // a files index as the file store writes it, placed in the snapshot
  FileEntry e{.file_id = identifier("png"), .name = "Report.png", .mime = "image/png", .size = 3,
              .description = "a chart of the REPORT", .saved_at = "2999-01-01T00:00:00+00:00"};
  nlohmann::json index = {{e.file_id, file_entry_json(e)}};
  // Placed in snapshot 1's folder, the index is seen by the next workspace.
  testing::write_all(dir / "vault-data/snapshots/1/files-index.json", encoded(index).value());
  auto r = find("report");
  ASSERT_EQ(r["total"], 2);
  const auto& f = r["results"][0];
  EXPECT_EQ(f["kind"], "file");
  EXPECT_EQ(f["id"], e.file_id);
  EXPECT_EQ(f["file_id"], e.file_id);
  EXPECT_EQ(f["title"], "Report.png") << "an empty title falls back to the name";
  EXPECT_EQ(f["mime"], "image/png");
  EXPECT_EQ(f["size"], 3);
  // The empty title gives the leading line feed, and the empty text gives the trailing one.
  EXPECT_EQ(f["excerpt"], "\nReport.png\na chart of the REPORT\n");
  EXPECT_FALSE(r["results"][1].contains("kind"));
}

TEST_F(SearchTest, ExcerptWindowsAndFoldedLengths) {
  // display text "t\n\n" + content: 3 characters before the message
  std::string filler;
  // Cycles through a..g until it reaches 2,000 characters, with no "needle", "pin" or "end" in it.
  for (int i = 0; filler.size() < 2000; ++i) filler += static_cast<char>('a' + i % 7);
  // NEEDLE starts at code point 7 of the message, which is 10 in the display text, so the window
  // is 0..330.
  const std::string at10 = filler.substr(0, 7) + "NEEDLE" + filler;
  // PIN starts at 1,000 in the display text, so the window is 920..1320.
  const std::string at1000 = filler.substr(0, 997) + "PIN" + filler;
  save_one(conversation("t", {at10}));
  save_one(conversation("t", {at1000}));
  std::string eszett;
  for (int i = 0; i < 1000; ++i) eszett += "ß";
  save_one(conversation("t", {eszett + "end"}));
  const std::string display10 = "t\n\n" + at10, display1000 = "t\n\n" + at1000;
  EXPECT_EQ(find("needle")["results"][0]["excerpt"], code_point_slice(display10, 0, 330));
  EXPECT_EQ(find("pin")["results"][0]["excerpt"], code_point_slice(display1000, 920, 1320));
  // the hit lies at 2,003 in the folded text, past the display text's 1,006
  // characters: the window is clamped to the display text
  const std::string e = find("END")["results"][0]["excerpt"];
  // Slicing by code points keeps every two-byte ß whole.
  EXPECT_TRUE(is_utf8(e));
  // The display text is 3 + 1,000 + 3 = 1,006 code points; the clamped hit of 1,006 minus 80 gives
  // the start 926.
  EXPECT_EQ(e, std::string(code_point_slice("t\n\n" + eszett + "end", 926, 1006)));
  EXPECT_EQ(code_point_count(e), 80u);
}

}  // namespace
}  // namespace zub::vault
