// Test helpers: an in-memory keychain to swap in with ScopedKeychain, and a
// Secret Service session (dbus-run-session + gnome-keyring-daemon) to run a
// test program in.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "util/keychain/keychain.h"
#include "util/process/child.h"
#include "util/process/testing.h"

namespace zub::keychain::testing {

// Items in a map. `fail` set: every call fails with that text (a keychain that
// cannot be reached or is locked).
class MemoryKeychain : public Keychain {
 public:
  Result<std::optional<Secret>> find(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) return Error::other(fail);
    ++finds;
    const auto it = items_.find({service, account});
    if (it == items_.end()) return std::optional<Secret>();
    return std::optional<Secret>(Secret(it->second));
  }
  Result<void> store(const std::string& service, const std::string& account, std::string_view secret,
                     const std::string&) override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) return Error::other(fail);
    items_[{service, account}] = std::string(secret);
    return ok();
  }
  Result<bool> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) return Error::other(fail);
    return items_.erase({service, account}) > 0;
  }
  std::optional<std::string> get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mu_);
    const auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::string fail;
  int finds = 0;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Whether dbus-run-session and gnome-keyring-daemon can be started here.
inline bool keyring_tools_present() {
  return ::access("/usr/bin/dbus-run-session", X_OK) == 0 && ::access("/usr/bin/gnome-keyring-daemon", X_OK) == 0;
}

// Runs this test program again inside a private session bus with
// gnome-keyring-daemon serving the Secret Service, its login keyring kept in
// `home` and unlocked with `keyring_password` (a new keyring takes it as its
// password; an existing one stays locked when it is wrong). Only the tests
// matching `filter` run, disabled ones included: tests meant for the session
// are named DISABLED_... so that the ordinary run leaves them alone.
// With `unlock` false the daemon starts without a login keyring, so there is no
// default collection at all.
// The daemon may return before it owns the Secret Service name; a test that
// asks first gets a second daemon started by bus activation, which races the
// first over the new login keyring and finds no default collection. Wait for
// the name (at most 10 s).
inline constexpr const char* kAwaitSecretService =
    "i=0\n"
    "while ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do\n"
    "  i=$((i+1)); [ $i -ge 200 ] && break; sleep 0.05\n"
    "done\n";

inline process::Output run_self_in_keyring(const std::string& home, const std::string& keyring_password,
                                           const std::string& filter,
                                           std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                                           bool unlock = true) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  self[n] = 0;
  env.insert(env.begin(), {{"HOME", home},
                           {"XDG_DATA_HOME", home + "/.local/share"},
                           {"XDG_CONFIG_HOME", home + "/.config"},
                           {"XDG_CACHE_HOME", home + "/.cache"},
                           {"XDG_RUNTIME_DIR", std::nullopt},
                           {"DISPLAY", std::nullopt},
                           {"ZUB_KEYRING_SESSION", "1"}});
  process::Command c{.program = "/usr/bin/dbus-run-session",
                     .args = {"--", "/bin/sh", "-c",
                              std::string("gnome-keyring-daemon ") + (unlock ? "--unlock" : "--start") +
                                  " --components=secrets >/dev/null || exit 1\n" + kAwaitSecretService +
                                  "exec \"$@\"",
                              "sh",
                              self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                     .env = std::move(env)};
  auto r = process::run(c, {.input = keyring_password, .timeout = std::chrono::seconds(120)});
  if (!r.ok()) throw std::runtime_error("cannot start dbus-run-session: " + r.error().message());
  return std::move(r).value();
}

}  // namespace zub::keychain::testing
