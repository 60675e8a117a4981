// The relay's method table over the folder-copy stand-in: the file methods go
// to one FileStore per vault, everything else unlisted fails, and replies go
// through the channel's answer rule.
#include "vault/relay_execute.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "util/process/testing.h"
#include "vault/canonical.h"
#include "vault/relay_dispatch.h"
#include "vault/testing.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;
using process::testing::ScopedEnv;
using process::testing::TempDir;

// Fixture with two initialised vaults under a/ and b/ in one temp folder, and TMPDIR pointed at a
// second temp folder so staging entries can be counted. Its executor serves the first vault, with
// PDF text extraction returning nothing.
class RelayExecuteTest : public ::testing::Test {
 protected:
  std::vector<Vault> make_vaults() {
    std::vector<Vault> out;
    for (const char* name : {"a/vault-data", "b/vault-data"}) {
      auto v = Vault::make(dir / name, testing::fake_backup(), "vault password");
      EXPECT_TRUE(v.ok());
      // init runs through the vault's engine so each repo exists before any request.
      EXPECT_TRUE(v->engine({"init", v->repo()}, true).ok());
      out.push_back(std::move(v).value());
    }
    return out;
  }
  std::optional<std::string> send(const json& request) {
    // Requests go through answer, so the tests see the exact reply text a channel would send.
    return answer(request.dump(), [&](const json& r) { return executor.execute(r); });
  }

  TempDir dir;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  // Members initialise in declaration order, so the folders and TMPDIR exist before the vaults and
  // the executor are made.
  std::vector<Vault> vaults = make_vaults();
  RequestExecutor executor{vaults.at(0), files::Options{.pdf_text = [](const std::string&) { return ""; }}};
};

TEST_F(RelayExecuteTest, FileRoundTripAndTheStoreFollowsTheVault) {
  // Six GIF signature bytes, then text: 14 bytes in all, whose 20 base64 characters plus the
  // terminator fit in b64.
  const std::string bytes = std::string("GIF89a", 6) + "tiny gif";
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // identifier(bytes) serves both as the sha256 that file_end checks and as the file_id it is
  // expected to return.
  const std::string id = identifier(bytes);
  EXPECT_EQ(send({{"id", 1}, {"method", "file_begin"},
                  {"args", {{"upload_id", "upload-1"}, {"size", bytes.size()}, {"mime", "image/gif"}, {"name", "g.gif"}}}}),
            R"({"id":1,"result":{"ok":true}})");
  EXPECT_EQ(send({{"id", 2}, {"method", "file_chunk"}, {"args", {{"upload_id", "upload-1"}, {"data", b64}}}}),
            R"({"id":2,"result":{"ok":true}})");
  const auto end = send({{"id", 3}, {"method", "file_end"},
                         {"args", {{"upload_id", "upload-1"}, {"size", bytes.size()}, {"sha256", id}}}});
  ASSERT_TRUE(end);
  EXPECT_EQ(json::parse(*end)["result"]["file_id"], id);
  const auto got = send({{"id", 4}, {"method", "file_get"}, {"args", {{"file_id", id}}}});
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(*got)["result"]["name"], "g.gif");
  // The stored file lands in the files folder beside the first vault's data, named by its id.
  EXPECT_TRUE(process::testing::exists(dir / ("a/files/" + id)));
  // another vault: another store, which has never seen the file
  executor.set_vault(vaults.at(1));
  EXPECT_EQ(send({{"id", 5}, {"method", "file_get"}, {"args", {{"file_id", id}}}}),
            R"({"error":"Vault operation failed.","id":5})");
}

TEST_F(RelayExecuteTest, EverythingElseFailsWithTheGenericReply) {
  // Each request must fail with the same text carrying id "x". The cases are an unknown or
  // differently cased method, a missing or non-string method, and non-object args. They also cover
  // a file id that is not a valid id, a boolean number, an oversized number, a fractional number
  // given as text and a missing cid. The rest are an imported_export conversation, an incomplete
  // conversation, values inside number_arg's range that are refused later, and a chunk for an
  // upload never begun.
  const json bad[] = {
      {{"id", "x"}, {"method", "delete"}},
      {{"id", "x"}, {"method", "FILE_GET"}},
      {{"id", "x"}},
      {{"id", "x"}, {"method", 5}},
      {{"id", "x"}, {"method", "file_get"}, {"args", json::array()}},
      {{"id", "x"}, {"method", "file_get"}, {"args", {{"file_id", "../../etc/passwd"}}}},
      {{"id", "x"}, {"method", "search"}, {"args", {{"limit", true}}}},
      {{"id", "x"}, {"method", "search"}, {"args", {{"limit", 1e300}}}},
      {{"id", "x"}, {"method", "search"}, {"args", {{"offset", -1}}}},
      {{"id", "x"}, {"method", "search"}, {"args", {{"query", 5}}}},
      {{"id", "x"}, {"method", "retrieve"}, {"args", {{"cid", "c"}, {"offset", "1.5"}}}},
      {{"id", "x"}, {"method", "retrieve"}, {"args", json::object()}},
      {{"id", "x"}, {"method", "save"},
       {"args", {{"conversation", {{"title", "t"}, {"source", "s"}, {"coverage", "imported_export"},
                                   {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}}}},
      {{"id", "x"}, {"method", "save"}, {"args", {{"conversation", {{"title", "t"}}}}}},
      {{"id", "x"}, {"method", "search"}, {"args", {{"limit", 51}}}},
      {{"id", "x"}, {"method", "file_chunk"}, {"args", {{"upload_id", "never-began"}, {"data", "YQ=="}}}},
  };
  for (const auto& request : bad) EXPECT_EQ(send(request), R"({"error":"Vault operation failed.","id":"x"})") << request.dump();
}

TEST_F(RelayExecuteTest, ConversationRoundTrip) {
  const json conversation = {{"title", "Notes"}, {"source", "claude"},
                             {"messages", {{{"role", "user"}, {"content", "hi there é"}}}}};
  const auto saved = send({{"id", "s"}, {"method", "save"}, {"args", {{"conversation", conversation}}}});
  ASSERT_TRUE(saved);
  const json reply = json::parse(*saved);
  ASSERT_TRUE(reply.contains("result")) << *saved;
  // The new conversation's id comes from save's reply, in result.conversations[0].id.
  const std::string cid = reply["result"]["conversations"][0]["id"];
  // limit " 5 " here and "1_0" below exercise whole_number's text forms through a real request.
  const auto found = send({{"id", "q"}, {"method", "search"}, {"args", {{"query", "there"}, {"limit", " 5 "}}}});
  ASSERT_TRUE(found);
  EXPECT_EQ(json::parse(*found)["result"]["total"], 1) << *found;
  const auto read = send({{"id", "r"}, {"method", "retrieve"}, {"args", {{"cid", cid}, {"limit", "1_0"}}}});
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("hi there \\u00e9"), std::string::npos) << *read;
}

TEST_F(RelayExecuteTest, ABusyVaultFailsTheRequestOnly) {
  // Holding the vault's lock makes this file_get fail, and the reply is still the generic failure
  // with id 7.
  auto held = vaults.at(0).locked();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(send({{"id", 7}, {"method", "file_get"}, {"args", {{"file_id", std::string(64, 'a')}}}}),
            R"({"error":"Vault operation failed.","id":7})");
}

TEST_F(RelayExecuteTest, UploadsGoAtStop) {
  ASSERT_TRUE(send({{"id", 1}, {"method", "file_begin"},
                    {"args", {{"upload_id", "upload-1"}, {"size", 5}, {"mime", "image/png"}}}}));
  // file_begin opens exactly one staging entry with the zub-file- prefix in TMPDIR.
  ASSERT_EQ(testing::entries_with_prefix(tmp.path(), "zub-file-").size(), 1u);
  executor.discard_uploads();
  // discard_uploads removes the entry without any file_end.
  EXPECT_TRUE(testing::entries_with_prefix(tmp.path(), "zub-file-").empty());
}

}  // namespace
}  // namespace zub::vault::relay
