// Test helpers for the relay session: the fake zub-vault of testdata/ behind
// ZUB_VAULT_BIN, with its folder, its mode and what it recorded.
#pragma once

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/process/testing.h"

namespace vaultbridge::testing {

using zub::process::testing::read_text;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;
using zub::process::testing::write_text;

inline std::string fake_vault_path() {
  const char* dir = std::getenv("ZUB_SOURCE_DIR");
  return std::string(dir ? dir : ZUB_SOURCE_DIR_DEFAULT) + "/app/src/vaultbridge/testdata/fake_vault.py";
}

class FakeVault {
 public:
  explicit FakeVault(const std::string& mode = "ok") { set_mode(mode); }
  void set_mode(const std::string& mode) { write_text(dir / "mode", mode); }

  // The `connect` processes alive now.
  std::vector<std::string> live() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir((dir / "live").c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
  // Waits up to 10 s for every `connect` to end.
  bool wait_none_live() const {
    for (int i = 0; i < 1000 && !live().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return live().empty();
  }
  std::string calls() const { return read_text(dir / "calls"); }
  std::string violations() const { return read_text(dir / "violations"); }

  TempDir dir, app;
  ScopedEnv dir_env{"FAKE_VAULT_DIR", dir.path()};
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  ScopedEnv bin_env{"ZUB_VAULT_BIN", fake_vault_path()};
  ScopedEnv zub_env{"ZUB_BIN", "/usr/bin/true"};
};

}  // namespace vaultbridge::testing
