// Plan creation and runs against a real Secret Service (gnome-keyring in a
// private session bus), read back with secret-tool.
#include <gtest/gtest.h>

#include "lib/create_plan.h"
#include "lib/run_plan.h"
#include "lib/testing.h"
#include "plans/history.h"
#include "util/keychain/testing.h"
#include "util/process/child.h"

namespace lib {
namespace {

using namespace lib::testing;

// A data folder and fakes, but the program's real keychain.
struct RealKeychainWorld {
  // Fixed answers for the helper programs: `id` prints uid 501, `launchctl bootout` exits 3 and
  // `launchctl bootstrap` succeeds.
  RealKeychainWorld() {
    id.add({.out = "501\n"});
    launchctl.add({.match = {"bootout"}, .exit_code = 3});
    launchctl.add({.match = {"bootstrap"}});
  }
  TempDir app;
  FakeProgram zub{"zub"}, id{"id"}, launchctl{"launchctl"};
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  ScopedEnv bin_env{"ZUB_BIN", zub.path()};
  // The fakes' directories go before the inherited PATH, so `launchctl` and `id` resolve to them;
  // PATH must be set in the test's environment.
  ScopedEnv path_env{"PATH", launchctl.dir() + ":" + id.dir() + ":" + std::getenv("PATH")};
};

// Meant to run only inside the keyring session that Keyring.CreateAndRunWithARealKeychain starts;
// the DISABLED_ prefix keeps ordinary runs from picking it up.
TEST(KeyringInner, DISABLED_CreateStoresThePasswordAndRunsReadIt) {
  RealKeychainWorld w;
  w.zub.add({.match = {"backup", "init"}, .out = "{\"recovery_key\":\"RK\"}"});
  w.zub.add({.match = {"backup", "run"}, .out = run_json(1, 0)});
  w.zub.add({.match = {"backup", "forget"}});
  plans::NewPlan n;
  n.name = "x";
  n.source = "/src";
  n.repository = "/repo";
  n.schedule = plans::Manual{};
  n.password = "pässword 1";
  auto c = create_plan(n);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // secret-tool reads the item back by service "zub-backup" and the plan id as account, showing
  // the non-ASCII password was stored unchanged.
  auto lookup = zub::process::run(
      {.program = "secret-tool", .args = {"lookup", "service", "zub-backup", "account", c->plan.id}});
  ASSERT_TRUE(lookup.ok());
  EXPECT_EQ(lookup->out, "pässword 1");
  const auto rec = run_plan(c->plan, "manual");
  EXPECT_EQ(rec.outcome, plans::Outcome::ok) << rec.message;
  // Call 0 was init, so call 1 is the backup run; the password reaches zub on stdin with a
  // trailing newline.
  EXPECT_EQ(w.zub.calls().at(1).input, "pässword 1\n");

  // the item removed by hand: the run fails without starting the archiver
  ASSERT_EQ(zub::process::run({.program = "secret-tool",
                               .args = {"clear", "service", "zub-backup", "account", c->plan.id}})->exit_code,
            0);
  const auto missing = run_plan(c->plan, "manual");
  EXPECT_EQ(missing.outcome, plans::Outcome::failed);
  EXPECT_EQ(missing.message, "the password for this plan is not saved on this computer");
  // Still three calls, because the second run stopped at the password lookup; the history count of
  // 2 below shows it was recorded all the same.
  EXPECT_EQ(w.zub.calls().size(), 3u);
  EXPECT_EQ(plans::read_history(c->plan.id, 50).size(), 2u);
}

TEST(Keyring, CreateAndRunWithARealKeychain) {
  if (!zub::keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home;
  const auto o = zub::keychain::testing::run_self_in_keyring(
      home.path(), "keyring password", "KeyringInner.DISABLED_CreateStoresThePasswordAndRunsReadIt");
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  // Checking gtest's summary line as well as the exit code catches a filter that matched no test.
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out;
}

}  // namespace
}  // namespace lib
