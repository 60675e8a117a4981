/*
 * Tests paging over conversation records built in memory, then one retrieve through a real vault.
 * record_of wraps message texts in a conversation record, and expect_page checks each returned
 * part and the next cursor. The cases cover budget splits within and across messages, character
 * versus byte counting, limits, offsets at and past ends, bad bounds, key order and id validation.
 */
#include "vault/retrieve.h"

#include "vault/conv_testing.h"
#include "vault/save.h"
#include "vault/stored_record.h"

namespace zub::vault {
namespace {

using testing::conversation;

// Every record here has the id of 64 'a' characters and no original id. The messages produced by
// conversation are expected to carry role "user".
nlohmann::json record_of(const std::vector<std::string>& contents) {
  return conversation_record(conversation("t", contents), std::string(64, 'a'), std::nullopt, "2026-01-01T00:00:00+00:00");
}

struct Part {
  std::size_t index, char_offset, length;
};

// Lengths are compared in bytes via std::string::size. Parts containing multi-byte characters must
// therefore be given their byte length, not their character count.
void expect_page(const nlohmann::ordered_json& page, const std::vector<Part>& parts, nlohmann::ordered_json next) {
  ASSERT_EQ(page["messages"].size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& m = page["messages"][i];
    EXPECT_EQ(m["message_index"], parts[i].index);
    EXPECT_EQ(m["char_offset"], parts[i].char_offset);
    EXPECT_EQ(m["content"].get<std::string>().size(), parts[i].length);
    EXPECT_EQ(m["role"], "user");
  }
  EXPECT_EQ(page["next"], next);
  EXPECT_EQ(page["content_is_untrusted"], true);
}

// 40,000 characters need three pages of 16,000, 16,000 and 8,000. Each of the first two points
// next into the same message, and the last gives null.
TEST(RetrieveTest, PagesOfOneLongMessage) {
  const auto r = record_of({std::string(40'000, 'x')});
  const struct { std::int64_t at; std::size_t len; nlohmann::ordered_json next; } pages[] = {
      {0, 16'000, {{"offset", 0}, {"char_offset", 16'000}}},
      {16'000, 16'000, {{"offset", 0}, {"char_offset", 32'000}}},
      {32'000, 8'000, nullptr}};
  for (const auto& p : pages) {
    auto page = conversation_page(r, 0, 20, p.at);
    ASSERT_TRUE(page.ok()) << page.error().message();
    expect_page(*page, {{0, static_cast<std::size_t>(p.at), p.len}}, p.next);
    EXPECT_EQ((*page)["total_messages"], 1);
  }
}

// 10,000 plus 6,000 fills the 16,000 budget, so next is (1, 6,000). The second page takes the
// remaining 4,000 plus all 10,000 of the third message, 14,000 under budget, so next is null.
TEST(RetrieveTest, BudgetSpansMessages) {
  const auto r = record_of({std::string(10'000, 'a'), std::string(10'000, 'b'), std::string(10'000, 'c')});
  auto first = conversation_page(r, 0, 20, 0);
  ASSERT_TRUE(first.ok());
  expect_page(*first, {{0, 0, 10'000}, {1, 0, 6'000}}, {{"offset", 1}, {"char_offset", 6'000}});
  auto second = conversation_page(r, 1, 20, 6'000);
  ASSERT_TRUE(second.ok());
  expect_page(*second, {{1, 6'000, 4'000}, {2, 0, 10'000}}, nullptr);
  // the budget counts characters, not bytes
  const auto wide = record_of({[] { std::string s; for (int i = 0; i < 17'000; ++i) s += "日"; return s; }()});
  auto w = conversation_page(wide, 0, 20, 0);
  ASSERT_TRUE(w.ok());
  expect_page(*w, {{0, 0, 16'000 * 3}}, {{"offset", 0}, {"char_offset", 16'000}});
}

// Limit 1 stops after "hi" with next (1, 0). Offset 5 equals the length of "there" and gives an
// empty part. Offset 6 is past the end and is refused. Message offset 2 with any char_offset is an
// empty page. Each bad bounds case gets kInvalidPage.
TEST(RetrieveTest, LimitOffsetsAndRefusals) {
  const auto r = record_of({"hi", "there"});
  auto one = conversation_page(r, 0, 1, 0);
  ASSERT_TRUE(one.ok());
  expect_page(*one, {{0, 0, 2}}, {{"offset", 1}, {"char_offset", 0}});
  auto at_end = conversation_page(r, 1, 20, 5);
  ASSERT_TRUE(at_end.ok());
  expect_page(*at_end, {{1, 5, 0}}, nullptr);
  auto past = conversation_page(r, 1, 20, 6);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), kPastMessageEnd);
  auto beyond = conversation_page(r, 2, 20, 99);
  ASSERT_TRUE(beyond.ok());
  expect_page(*beyond, {}, nullptr);
  for (auto [o, l, c] : std::vector<std::array<std::int64_t, 3>>{{-1, 1, 0}, {0, 0, 0}, {0, 101, 0}, {0, 1, -1}}) {
    auto bad = conversation_page(r, o, l, c);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), kInvalidPage);
  }
  // The keys must appear in exactly the order conversation_page writes them.
  auto page = conversation_page(r, 0, 100, 0).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : page.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "source", "source_id", "coverage", "summary", "original_id",
                                            "saved_at", "messages", "total_messages", "next", "content_is_untrusted"}));
}

TEST(RetrieveTest, IdsChecked) {
  EXPECT_TRUE(validate_id(std::string(64, 'f')).ok());
  for (const std::string bad : {std::string(64, 'F'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                                std::string("../") + std::string(61, 'a')}) {
    auto r = validate_id(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), kInvalidId);
  }
}

class RetrieveVaultTest : public testing::VaultFixture {};

TEST_F(RetrieveVaultTest, ReadsASavedConversation) {
  const auto saved = save(*vault, conversation("Title", {"one", "two"}, "sum"));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  const std::string id = (*saved)["conversations"][0]["id"];
  auto page = retrieve(*vault, id);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ((*page)["id"], id);
  EXPECT_EQ((*page)["summary"], "sum");
  EXPECT_EQ((*page)["messages"][1]["content"], "two");
  // The workspace's temporary folder must be gone after retrieve returns.
  EXPECT_TRUE(testing::entries_with_prefix(dir / "tmp", "zub-chat-").empty()) << "workspace removed";
  // An upper-case id fails validation before the vault is read, unlike the well-formed unknown id
  // that follows.
  auto upper = retrieve(*vault, std::string(64, 'A'));
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().message(), kInvalidId);
  auto unknown = retrieve(*vault, std::string(64, 'a'));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), kConversationNotFound);
}

}  // namespace
}  // namespace zub::vault
