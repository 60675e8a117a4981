// The headless harness as the page tests use it: started as a program, spoken
// to over its WebSocket, stopped by its pid.
#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "lib/testing.h"
#include "vaultbridge/testing.h"

namespace commands {
namespace {

using testing::Harness;
using Json = nlohmann::ordered_json;

TEST(Harness, ServesCommandsTheChooserAndEvents) {
  lib::testing::AppWorld w;
  w.add_plan(lib::testing::sample_plan());
  // the harness has its own keychain: with no session bus the run fails at
  // once for want of its password; the event still comes
  zub::process::testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  Harness h;
  EXPECT_EQ(h.url().rfind("ws://127.0.0.1:", 0), 0u);

  auto empty = h.invoke("history", {{"id", "nobody"}});
  EXPECT_EQ(h.last_text, R"({"type":"reply","id":1,"ok":true,"value":[]})");
  auto missing = h.invoke("run_now");
  EXPECT_EQ(h.last_text,
            R"({"type":"reply","id":2,"ok":false,"error":"invalid args `id` for command `run_now`: command run_now missing required key id"})");
  auto state = h.invoke("get_state");
  EXPECT_EQ(state["value"]["plans"][0]["plan"]["id"], "p1a2b");
  EXPECT_EQ(state["value"]["platform"], "macos");

  EXPECT_EQ(h.invoke("run_now", {{"id", "p1a2b"}})["ok"], true);
  for (int i = 0; i < 600 && h.events.empty(); ++i) {
    h.request({{"type", "tooltips"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0]["event"], "run-finished");
  EXPECT_EQ(h.events[0]["payload"]["id"], "p1a2b");

  EXPECT_EQ(h.request({{"type", "queue_open"}, {"answers", {"/home/u/Docs", nullptr}}})["ok"], true);
  EXPECT_EQ(h.request({{"type", "open"}, {"options", {{"directory", true}, {"title", "Choose"}}}})["value"],
            "/home/u/Docs");
  EXPECT_TRUE(h.request({{"type", "open"}, {"options", Json::object()}})["value"].is_null());
  EXPECT_TRUE(h.request({{"type", "open"}})["value"].is_null());
  const Json log = h.request({{"type", "open_log"}})["value"];
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["title"], "Choose");

  h.send_text("not json");
  EXPECT_EQ(h.receive()["ok"], false);
  EXPECT_EQ(h.stop(), 0);
}

TEST(Harness, StoppingItStopsTheRelaySession) {
  vaultbridge::testing::FakeVault v;
  Harness h;
  const Json started = h.invoke("relay_start");
  ASSERT_EQ(started["ok"], true) << h.last_text;
  EXPECT_EQ(v.live().size(), 1u);
  EXPECT_EQ(h.request({{"type", "tooltips"}})["value"],
            Json::parse("[\"ZUB Backup\", \"ZUB Backup \\u00b7 AI connected\"]"));
  h.stop();
  EXPECT_TRUE(v.live().empty());
}

}  // namespace
}  // namespace commands
