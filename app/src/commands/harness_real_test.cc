// The page's roads over the harness with the real zub and a real keychain
// (gnome-keyring in a private session bus): create, run, list, restore and
// delete a plan.
#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "engine/real_zub.h"
#include "util/keychain/testing.h"
#include "util/process/child.h"
#include "util/process/testing.h"

namespace commands {
namespace {

using testing::Harness;
using zub::process::testing::FakeProgram;
using zub::process::testing::read_text;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;
using zub::process::testing::write_text;
using Json = nlohmann::ordered_json;

// The DISABLED_ prefix keeps gtest from running this in a normal pass; the outer test below runs
// it by name inside a private keyring session.
TEST(HarnessRealInner, DISABLED_CreateRunListRestoreDelete) {
  TempDir app, data;
  // Fake `id` and `launchctl` programs go first on PATH: `id` prints 501, and `launchctl` fails
  // `bootout` with exit code 3 and accepts `bootstrap`.
  FakeProgram id{"id"}, launchctl{"launchctl"};
  id.add({.out = "501\n"});
  launchctl.add({.match = {"bootout"}, .exit_code = 3});
  launchctl.add({.match = {"bootstrap"}});
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  // The harness process inherits these variables: its data folder is the temporary app directory,
  // and it runs the real zub.
  ScopedEnv bin_env{"ZUB_BIN", engine::testing::real_zub()};
  ScopedEnv path_env{"PATH", launchctl.dir() + ":" + id.dir() + ":" + std::getenv("PATH")};
  ::mkdir((data / "src").c_str(), 0700);
  write_text(data / "src/a.txt", "first file\n");
  // A 100000-byte file gives the restore a larger payload to compare byte for byte.
  write_text(data / "src/b.bin", std::string(100000, 'z'));

  Harness h;
  // The reply must carry the new plan's id and a recovery key as text.
  const Json created = h.invoke("create_plan", {{"input",
                                                 {{"name", "Docs"},
                                                  {"source", data / "src"},
                                                  {"repository", data / "repo"},
                                                  {"schedule", {{"kind", "manual"}}},
                                                  {"keep", nullptr},
                                                  {"password", "correct horse battery"},
                                                  {"existing", false}}}});
  ASSERT_EQ(created["ok"], true) << h.last_text;
  const std::string plan_id = created["value"]["plan"]["id"];
  EXPECT_TRUE(created["value"]["recovery_key"].is_string());

  ASSERT_EQ(h.invoke("run_now", {{"id", plan_id}})["ok"], true) << h.last_text;
  // Polls up to 600 times at 50 ms, about 30 seconds; each tooltips request is a round trip during
  // which Harness::request stores any event frames that arrive first.
  for (int i = 0; i < 600 && h.events.empty(); ++i) {
    h.request({{"type", "tooltips"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One run gives one event, and its record must report outcome ok.
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0]["payload"]["record"]["outcome"], "ok") << h.events[0].dump();

  const Json listed = h.invoke("snapshots", {{"id", plan_id}});
  ASSERT_EQ(listed["ok"], true) << h.last_text;
  EXPECT_EQ(listed["value"]["kind"], "backup-list");
  EXPECT_EQ(listed["value"]["snapshots"].size(), 1u);

  const Json restored = h.invoke("restore", {{"id", plan_id}, {"snapshot", "latest"}, {"dest", data / "back"}});
  ASSERT_EQ(restored["ok"], true) << h.last_text;
  // rfind at position 0 is a starts-with test: the message must begin with 2 restored files and
  // snapshot #1.
  EXPECT_EQ(restored["value"].get<std::string>().rfind("restored 2 files from snapshot #1", 0), 0u) << h.last_text;
  EXPECT_EQ(read_text(data / "back/b.bin"), std::string(100000, 'z'));

  const Json history = h.invoke("history", {{"id", plan_id}});
  EXPECT_EQ(history["value"].size(), 1u);

  ASSERT_EQ(h.invoke("delete_plan", {{"id", plan_id}})["ok"], true) << h.last_text;
  EXPECT_EQ(h.invoke("get_state")["value"]["plans"].size(), 0u);
  // After delete_plan the keychain must hold no password under the plan's id: secret-tool lookup
  // succeeds with empty output.
  const auto lookup = zub::process::run(
      {.program = "secret-tool", .args = {"lookup", "service", "zub-backup", "account", plan_id}});
  ASSERT_TRUE(lookup.ok());
  EXPECT_EQ(lookup->out, "");
  h.stop();
}

TEST(HarnessReal, CreateRunListRestoreDelete) {
  REQUIRE_BACKUP_COMMANDS("init", "run", "list", "restore", "forget");
  if (!zub::keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home;
  const auto o = zub::keychain::testing::run_self_in_keyring(home.path(), "keyring password",
                                                             "HarnessRealInner.DISABLED_CreateRunListRestoreDelete");
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  // A gtest filter that matches nothing still exits 0, so the child's output must also show
  // exactly one passed test.
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out;
}

}  // namespace
}  // namespace commands
