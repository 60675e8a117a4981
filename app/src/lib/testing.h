// Test helpers for plan runs and commands: a data folder, a fake `zub` through
// ZUB_BIN, an in-memory keychain, and `launchctl`/`id` fakes on the path.
#pragma once

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/passwords.h"
#include "plans/store.h"
#include "util/keychain/testing.h"
#include "util/process/testing.h"

namespace lib::testing {

using zub::process::testing::FakeProgram;
using zub::process::testing::Rule;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;

// What `zub backup run --json` prints for a saved snapshot.
inline std::string run_json(std::uint64_t seq, std::uint64_t skipped) {
  return fmt::format(
      "{{\"bytes\":100,\"files\":3,\"kind\":\"backup-run\",\"new_bytes\":50,\"skipped\":{},\"snapshot\":"
      "{{\"host\":\"h\",\"id\":\"{}\",\"seq\":{},\"skipped\":{},\"source\":\"/src\",\"time\":1700000000}}}}\n",
      skipped, std::string(64, 'a'), seq, skipped);
}

inline plans::Plan sample_plan(std::string id = "p1a2b") {
  plans::Plan p;
  p.id = std::move(id);
  p.name = "Docs";
  p.source = "/home/u/Docs";
  p.repository = "/mnt/repo";
  p.schedule = plans::Manual{};
  p.keep = {1, 2, 3, 4};
  p.created = 1700000000;
  return p;
}

class AppWorld {
 public:
  AppWorld() {
    id.add({.out = "501\n"});
    launchctl.add({.match = {"bootout"}, .exit_code = 3});
    launchctl.add({.match = {"bootstrap"}});
  }
  // Saves the plan and its password.
  void add_plan(const plans::Plan& p, const std::string& password = "correct horse") {
    ASSERT_TRUE(plans::modify_plans([&](std::vector<plans::Plan>& l) {
                  l.push_back(p);
                  return zub::ok();
                }).ok());
    if (!password.empty()) ASSERT_TRUE(engine::plan_entry(p.id)->write(password).ok());
  }

  TempDir app, home;
  FakeProgram zub{"zub"}, id{"id"}, launchctl{"launchctl"};
  zub::keychain::testing::MemoryKeychain keychain;
  zub::keychain::ScopedKeychain keychain_scope{keychain};
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  ScopedEnv bin_env{"ZUB_BIN", zub.path()};
  ScopedEnv home_env{"HOME", home.path()};
  ScopedEnv path_env{"PATH", launchctl.dir() + ":" + id.dir() + ":" + std::getenv("PATH")};
};

}  // namespace lib::testing
