// The relay session with the real zub-vault, the real zub and the stand-in
// relay service (Node, behind a test CA trusted through SSL_CERT_FILE), in a
// private keyring session.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "commands/testing.h"
#include "engine/real_zub.h"
#include "util/keychain/testing.h"
#include "util/process/child.h"
#include "util/process/testing.h"

namespace commands {
namespace {

using zub::process::testing::exists;
using zub::process::testing::read_text;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;

std::string build_dir() {
  const char* dir = std::getenv("ZUB_BUILD_DIR");
  return dir ? dir : ".";
}

std::string source_dir() {
  const char* dir = std::getenv("ZUB_SOURCE_DIR");
  return dir ? dir : ZUB_SOURCE_DIR_DEFAULT;
}

// The stand-in relay in `folder`: its port, or empty when it cannot run here.
class StandInRelay {
 public:
  explicit StandInRelay(const std::string& folder) {
    auto c = zub::process::start(
        {.program = "node", .args = {source_dir() + "/vault/testdata/test_relay/relay.js", folder}});
    if (!c.ok()) return;
    child_.emplace(std::move(c).value());
    for (int i = 0; i < 300 && !exists(folder + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = read_text(folder + "/port");
  }
  std::string origin() const { return "https://localhost:" + port_; }
  bool running() const { return !port_.empty(); }

 private:
  std::optional<zub::process::Child> child_;
  std::string port_;
};

// The pids of the `connect` processes on the vault folder.
std::vector<pid_t> connect_pids(const std::string& vault_folder) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string cmd = read_text("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
    const bool zombie = stat.find(") Z") != std::string::npos;
    if (!zombie && cmd.find(vault_folder) != std::string::npos && cmd.find(std::string("connect\0", 8)) != std::string::npos) {
      out.push_back(pid);
    }
  }
  ::closedir(d);
  return out;
}

TEST(RelayRealInner, DISABLED_SessionsWithTheRealHelper) {
  TempDir app, relay_dir;
  StandInRelay relay(relay_dir.path());
  ASSERT_TRUE(relay.running()) << "the stand-in relay did not start";
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  ScopedEnv zub_env{"ZUB_BIN", engine::testing::real_zub()};
  ScopedEnv vault_env{"ZUB_VAULT_BIN", build_dir() + "/zub-vault"};
  ScopedEnv trust{"SSL_CERT_FILE", relay_dir / "ca.pem"};
  const std::string folder = app / "vault-data";
  const Value origin(relay.origin());

  testing::Page page;
  const auto status = page.call("vault_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_NE(status.value.find(R"("state":"new")"), std::string::npos) << status.value;
  EXPECT_NE(status.value.find(R"("repo":")" + folder + "\""), std::string::npos) << status.value;
  const auto made = page.call("vault_create", {{"password", "long password"}, {"confirm", "long password"}});
  ASSERT_TRUE(made.ok) << made.error;

  const auto started = page.call("relay_start", {{"origin", origin}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value.rfind(R"({"connected":true,"url":"https://127.0.0.1/mcp/dev-)", 0), 0u) << started.value;
  EXPECT_EQ(page.call("relay_start", {{"origin", origin}}).error, "Already connected. Disconnect first.");
  EXPECT_EQ(connect_pids(folder).size(), 1u);
  EXPECT_EQ(page.call("relay_code").value, R"("123-456")");

  // stop: the helper's revoked flag, its process gone, the slot empty
  EXPECT_EQ(page.call("relay_stop").value, "true");
  EXPECT_TRUE(connect_pids(folder).empty());
  EXPECT_EQ(page.call("relay_state").value, R"({"connected":false,"url":"","code":""})");

  // a helper that died: the code's write fails, the session stays until stopped
  ASSERT_TRUE(page.call("relay_start", {{"origin", origin}}).ok);
  const auto pids = connect_pids(folder);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  for (int i = 0; i < 200 && !connect_pids(folder).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // the write fails, or (when the pipe's far end outlived the process for a
  // moment) the read meets the end
  const std::string code_error = page.call("relay_code").error;
  EXPECT_TRUE(code_error == "Broken pipe (os error 32)" || code_error == "the connection ended unexpectedly")
      << code_error;
  EXPECT_NE(page.call("relay_state").value.find(R"("connected":true)"), std::string::npos);
  EXPECT_EQ(page.call("relay_stop").value, "false");

  // lock while connected: the session ends first, then the vault locks
  ASSERT_TRUE(page.call("relay_start", {{"origin", origin}}).ok);
  const auto locked = page.call("vault_lock");
  ASSERT_TRUE(locked.ok) << locked.error;
  EXPECT_TRUE(connect_pids(folder).empty());
  // the helper's first line is now its stopped event, its reason the error
  EXPECT_EQ(page.call("relay_start", {{"origin", origin}}).error,
            "Vault is locked. Run the unlock command in a terminal first.");
  EXPECT_EQ(page.call("relay_state").value, R"({"connected":false,"url":"","code":""})");

  const char* connected = "ZUB Backup \xC2\xB7 AI connected";
  EXPECT_EQ(page.tray.texts(), (std::vector<std::string>{connected, "ZUB Backup", connected, "ZUB Backup", connected,
                                                         "ZUB Backup"}));
  // a storm: never two sessions, none left
  ASSERT_TRUE(page.call("vault_unlock", {{"password", "long password"}}).ok);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most.load(), connect_pids(folder).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> callers;
  const char* ops[] = {"relay_start", "relay_code", "relay_stop"};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] { (void)page.call(ops[i % 3], {{"origin", origin}}); });
  }
  for (auto& c : callers) c.join();
  (void)page.call("relay_stop");
  done = true;
  watcher.join();
  EXPECT_LE(most.load(), 1u);
  EXPECT_TRUE(connect_pids(folder).empty());
  EXPECT_EQ(page.call("relay_state").value, R"({"connected":false,"url":"","code":""})");
}

TEST(RelayReal, SessionsWithTheRealHelper) {
  REQUIRE_BACKUP_COMMANDS("init", "run", "list");
  if (!zub::keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  if (!exists(source_dir() + "/vault/testdata/test_relay/node_modules/ws")) {
    GTEST_SKIP() << "the stand-in relay's ws package is not installed (scripts/setup installs it)";
  }
  TempDir home;
  const auto o = zub::keychain::testing::run_self_in_keyring(home.path(), "keyring password",
                                                             "RelayRealInner.DISABLED_SessionsWithTheRealHelper");
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out;
}

}  // namespace
}  // namespace commands
