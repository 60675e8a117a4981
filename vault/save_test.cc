/*
 * Checks save and save_many on the vault fixture by reading what each run wrote back out of the
 * newest snapshot folder. The cases cover a repeat save that leaves the stored bytes and the
 * snapshot count unchanged, import bytes stored once and linked through original_id, separate
 * saved_at times within one call, and refusals that happen before any archiver call. A last case
 * runs the real archiver when it is built, then checks search, retrieve and export over what it
 * restored.
 */
#include "vault/save.h"

#include "vault/canonical.h"
#include "vault/export.h"
#include "vault/retrieve.h"
#include "vault/search.h"
#include "vault/conv_testing.h"
#include "vault/import.h"
#include "vault/json_input.h"
#include "vault/layout.h"
#include "vault/stored_record.h"
#include "vault/workspace.h"

namespace zub::vault {
namespace {

using testing::conversation;

class SaveTest : public testing::VaultFixture {
 protected:
  // The latest snapshot's copy of a workspace file (the stand-in keeps them as folders).
  std::string latest(const std::string& rel) const {
    // The folder number is snapshot_count(), so this reads the highest-numbered snapshot; after
    // the first save that is snapshots/1/.
    return testing::read_all(dir / ("vault-data/snapshots/" + std::to_string(snapshot_count()) + "/" + rel));
  }
};

TEST_F(SaveTest, SavingTwiceWritesOnceAndTakesNoSecondSnapshot) {
  const Conversation c = conversation("Plans", {"hello", "world"});
  auto first = save(*vault, c);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)["encrypted"], true);
  // The first save of an empty vault is snapshot 1.
  EXPECT_EQ((*first)["snapshot"]["seq"], 1);
  const std::string id = (*first)["conversations"][0]["id"];
  // Without import bytes the id is conversation_id with no original.
  EXPECT_EQ(id, conversation_id(c, std::nullopt).value());
  EXPECT_EQ((*first)["conversations"][0]["already_saved"], false);
  EXPECT_EQ((*first)["conversations"][0]["coverage"], "provided_messages");
  const std::string bytes = latest(conversation_path(id));
  const auto record = read_json(bytes).value();
  // Re-encoding the parsed record gives the same bytes, so the record is stored in its canonical
  // encoding.
  EXPECT_EQ(bytes, encoded(record).value());
  EXPECT_EQ(record["id"], id);
  // No import bytes were given, so there is no original to link.
  EXPECT_TRUE(record["original_id"].is_null());

  auto second = save(*vault, c);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ((*second)["conversations"][0]["already_saved"], true);
  // Nothing new was written, so no archiver run took place and `snapshot` is null.
  EXPECT_TRUE((*second)["snapshot"].is_null());
  EXPECT_EQ(snapshot_count(), 1u);
  EXPECT_EQ(latest(conversation_path(id)), bytes) << "an existing record is never rewritten";
}

TEST_F(SaveTest, ImportBytesStoredOnceAndLinked) {
  const std::vector<Conversation> list = {conversation("a", {"x"}), conversation("b", {"y"}), conversation("a", {"x"})};
  // Index 2 repeats index 0, so only two records are new.
  auto first = save_many(*vault, list, std::string_view("the file"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  const auto& notes = (*first)["conversations"];
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0]["already_saved"], false);
  EXPECT_EQ(notes[2]["already_saved"], true) << "a repeat inside one list";
  EXPECT_EQ(notes[0]["id"], notes[2]["id"]);
  // The stored original is named by the identifier of its bytes.
  const std::string file_id = identifier("the file");
  EXPECT_EQ(latest(original_path(file_id)), "the file");
  // Every conversation links to the file, including "b", which is not the repeated one.
  EXPECT_EQ(read_json(latest(conversation_path(notes[1]["id"].get<std::string>()))).value()["original_id"], file_id);
  // the same conversation saved without the file gets another id
  EXPECT_NE(conversation_id(list[0], std::nullopt).value(), notes[0]["id"].get<std::string>());

  auto again = save_many(*vault, list, std::string_view("the file"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Same list and same bytes: every record and the original already exist, so no snapshot.
  EXPECT_TRUE((*again)["snapshot"].is_null());
  EXPECT_EQ(snapshot_count(), 1u);
}

TEST_F(SaveTest, TheSameFileImportedTwiceAddsNoSnapshot) {
  testing::write_all(dir / "notes.md", "# Notes\nsome text\n");
  for (int round = 0; round < 2; ++round) {
    auto parsed = parse_import(dir / "notes.md");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    // Round 0 writes the record; round 1 finds the same id because the same bytes give the same
    // original.
    auto r = save_many(*vault, parsed->conversations, parsed->bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["conversations"][0]["already_saved"], round == 1);
    EXPECT_EQ((*r)["conversations"][0]["coverage"], "imported_export");
    // Stays 1 in both rounds: the second import adds nothing.
    EXPECT_EQ(snapshot_count(), 1u);
  }
}

TEST_F(SaveTest, RecordsGetTheirOwnSavedAt) {
  auto r = save_many(*vault, {conversation("a", {"x"}), conversation("b", {"y"})});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto a = read_json(latest(conversation_path((*r)["conversations"][0]["id"].get<std::string>()))).value();
  const auto b = read_json(latest(conversation_path((*r)["conversations"][1]["id"].get<std::string>()))).value();
  // Comparing as strings works because the saved_at text sorts in time order; the first record is
  // stamped no later than the second.
  EXPECT_LE(a["saved_at"].get<std::string>(), b["saved_at"].get<std::string>());
  // A real clock reading from this century, not an empty or zero time.
  EXPECT_EQ(a["saved_at"].get<std::string>().substr(0, 2), "20");
}

TEST_F(SaveTest, RefusalsComeBeforeTheVaultIsOpened) {
  const std::string calls = testing::read_all(dir / "vault-data/calls");
  auto empty = save_many(*vault, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), kNothingToSave);
  // 70 messages of 1,000,000 characters: each valid, together over 64 MiB
  Conversation big = conversation("big", {});
  // 70 × 1,000,000 = 70,000,000 bytes, above 64 MiB (67,108,864).
  big.messages.assign(70, Message{"user", std::string(1'000'000, 'x'), std::nullopt});
  auto too_big = save(*vault, big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), kNormalizedTooLarge);
  EXPECT_EQ(testing::read_all(dir / "vault-data/calls"), calls) << "no archiver call";
}

TEST_F(SaveTest, AgainstTheRealArchiver) {
  const std::string zub = testing::real_zub();
  // Skips when the real binary is absent or lacks the `run` or `restore` backup subcommand.
  if (zub.empty()) GTEST_SKIP() << "the real zub is not built";
  for (const char* sub : {"run", "restore"}) {
    const std::string missing = testing::missing_subcommand(zub, sub);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  process::testing::TempDir real;
  // HOME points into the temporary folder, so the real archiver keeps its own files there.
  process::testing::ScopedEnv home{"HOME", real / "home"};
  auto v = Vault::make(real / "vault-data", zub, "a vault password");
  ASSERT_TRUE(v.ok());
  // The repository must exist before the first save can take a snapshot.
  const auto init = v->engine({"init", v->repo()}, true);
  ASSERT_TRUE(init.ok()) << init.error().message();
  const Conversation c = conversation("Real", {"über", "日本語"});
  auto imported = save_many(*v, {c}, std::string_view("original bytes"));
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  // Saved without the bytes, the same conversation gets another id, so this is a new record and a
  // second snapshot.
  auto first = save(*v, c);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE((*first)["snapshot"].is_null());
  auto second = save(*v, c);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE((*second)["snapshot"].is_null());
  EXPECT_EQ((*second)["conversations"][0]["already_saved"], true);
  const auto list = v->engine({"list", v->repo()}, true);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ((*list)["snapshots"].size(), 2u) << "one for the import, one for the first save";
  // the other operations over what the real archiver restored
  auto found = search(*v, "ÜBER");
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Both records hold "über": the one linked to the import and the plain one, each found through
  // case folding of "ÜBER".
  EXPECT_EQ((*found)["total"], 2);
  const std::string id = (*imported)["conversations"][0]["id"];
  auto page = retrieve(*v, id);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ((*page)["messages"][1]["content"], "日本語");
  auto out = export_conversation(*v, id, real / "original.bin", "original");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(testing::read_all(real / "original.bin"), "original bytes");
}

}  // namespace
}  // namespace zub::vault
