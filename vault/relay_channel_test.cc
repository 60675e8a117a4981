// What a hostile relay can send down the channel: frames that are no JSON
// object or too large end the connection (and the client comes back after
// its wait); every other request gets one reply and the channel stays open.
#include "vault/relay_channel.h"

#include <gtest/gtest.h>

#include "vault/relay_testing.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;

class RelayChannelTest : public testing::ConnectionTest {};

enum class Expect { result, failure, dropped };

struct Row {
  json frame;  // a text is sent as it is, anything else as its JSON text
  Expect expect;
  std::string id = "1";  // the id expected back
};

const json kConversation = {{"title", "t"}, {"source", "s"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}};

json search(const json& args) { return {{"id", 1}, {"method", "search"}, {"args", args}}; }

TEST_F(RelayChannelTest, HostileFrames) {
  auto o = fast();
  o.first_backoff = std::chrono::milliseconds(1000);
  PublicConnection c(o);
  ASSERT_TRUE(c.start(vault, relay.origin()).ok());
  const Row rows[] = {
      {"not json", Expect::dropped},
      {"[1,2]", Expect::dropped},
      {"7", Expect::dropped},
      {"\"text\"", Expect::dropped},
      // no id: nothing is carried out, the reply has id null
      {{{"method", "save"}, {"args", {{"conversation", kConversation}}}}, Expect::failure, "null"},
      {{{"id", {{"a", 1}}}, {"method", "search"}}, Expect::result, R"({"a":1})"},
      {{{"id", {1, "x"}}, {"method", "search"}}, Expect::result, R"([1,"x"])"},
      {{{"id", 1.5}, {"method", "search"}}, Expect::result, "1.5"},
      {{{"id", "\xc3\xa9"}, {"method", "search"}}, Expect::result, R"("\u00e9")"},
      {{{"id", 1}, {"method", "delete"}}, Expect::failure},
      {{{"id", 1}}, Expect::failure},
      {{{"id", 1}, {"method", "save"},
        {"args", {{"conversation", {{"title", "t"}, {"source", "s"}, {"coverage", "imported_export"},
                                    {"messages", {{{"role", "user"}, {"content", "x"}}}}}}}}},
       Expect::failure},
      {search({{"limit", 1e300}}), Expect::failure},
      {search({{"limit", "99999999999999999999"}}), Expect::failure},
      {search({{"offset", -1}}), Expect::failure},
      {search({{"limit", true}}), Expect::failure},
      {search({{"limit", "1.5"}}), Expect::failure},
      {search({{"limit", " 7 "}}), Expect::result},
      {search({{"offset", "1_000"}}), Expect::result},
      {search({{"limit", 7.9}}), Expect::result},
      {{{"id", 1}, {"method", "file_begin"}, {"args", {{"upload_id", "upload-1"}, {"size", 2}, {"mime", "image/png"}}}},
       Expect::result},
      {{{"id", 1}, {"method", "file_chunk"}, {"args", {{"upload_id", "upload-1"}, {"data", "iV BO"}}}}, Expect::failure},
      {{{"id", 1}, {"method", "file_begin"}, {"args", {{"upload_id", "upload-2"}, {"size", 2}, {"mime", "image/png"}}}},
       Expect::result},
      {{{"id", 1}, {"method", "file_chunk"}, {"args", {{"upload_id", "upload-2"}, {"data", "iVBO"}}}}, Expect::failure},
      {{{"id", 1}, {"method", "file_get"}, {"args", {{"file_id", "../../etc/passwd"}}}}, Expect::failure},
  };
  for (const Row& row : rows) {
    const std::string text = row.frame.is_string() ? row.frame.get<std::string>() : row.frame.dump();
    const json before = relay.state();
    const json sent = relay.send(text, 5000);
    ASSERT_TRUE(sent["sent"]) << text;
    if (row.expect == Expect::dropped) {
      EXPECT_TRUE(sent["reply"].is_null()) << text << " -> " << sent.dump();
      EXPECT_TRUE(sent["closed"]) << text;
      // back after the first wait of the series
      const int opens = before["opens"];
      ASSERT_TRUE(relay.await([&](const json& s) { return s["opens"] == opens + 1 && s["connected"].get<bool>(); }))
          << text;
      const json s = relay.state();
      const long gap = s["attempts"].back().get<long>() - s["closes"].back().get<long>();
      EXPECT_GE(gap, 950) << text;
      EXPECT_LE(gap, 2000) << text;
      continue;
    }
    ASSERT_TRUE(sent["reply"].is_string()) << text << " -> " << sent.dump();
    const std::string reply = sent["reply"];
    if (row.expect == Expect::failure) {
      EXPECT_EQ(reply, R"({"error":"Vault operation failed.","id":)" + row.id + "}") << text;
    } else {
      EXPECT_EQ(reply.rfind(R"({"id":)" + row.id + R"(,"result":{)", 0), 0u) << text << " -> " << reply;
    }
    EXPECT_EQ(relay.state()["opens"], before["opens"]) << text;  // the channel stayed open
  }
  // the request without id saved nothing
  EXPECT_FALSE(process::testing::exists(vault_dir / "a/vault-data/snapshots/1"));

  // a busy vault fails the request, the channel stays
  {
    auto held = vault.locked();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(relay.send(search(json::object()))["reply"], R"({"error":"Vault operation failed.","id":1})");
  }
  const std::string after = relay.send(search(json::object()))["reply"];
  EXPECT_EQ(after.rfind(R"({"id":1,"result":)", 0), 0u) << after;

  // 4 MiB is the largest message; one byte more ends the connection
  const int opens = relay.state()["opens"];
  json big = relay.control("/send", {{"fill", 4'194'304}, {"wait", 10'000}});
  EXPECT_EQ(big["reply"], R"({"error":"Vault operation failed.","id":"big"})") << big.dump();
  big = relay.control("/send", {{"fill", 4'194'305}, {"wait", 10'000}});
  EXPECT_TRUE(big["reply"].is_null());
  EXPECT_TRUE(big["closed"]);
  EXPECT_TRUE(relay.await([&](const json& s) { return s["opens"] == opens + 1; }));
  EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
}

}  // namespace
}  // namespace zub::vault::relay
