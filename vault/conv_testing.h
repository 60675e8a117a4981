// Test helpers of the conversation operations: a vault over the folder-copy
// stand-in (or the real archiver) in a temporary folder, and small builders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "util/process/testing.h"
#include "vault/record.h"
#include "vault/testing.h"
#include "vault/vault.h"

namespace zub::vault::testing {

inline Conversation conversation(std::string title, std::vector<std::string> contents,
                                 std::optional<std::string> summary = std::nullopt) {
  Conversation c{.title = std::move(title), .source = "claude"};
  for (auto& m : contents) c.messages.push_back({"user", std::move(m), std::nullopt});
  c.summary = std::move(summary);
  return c;
}

inline std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_all(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh vault in `dir` driven by `zub` (the stand-in by default), with
// its workspaces in dir/tmp.
class VaultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "tmp").c_str(), 0700);
    open_vault(fake_backup());
  }

  void open_vault(const std::string& zub) {
    auto v = Vault::make(dir / "vault-data", zub, "pw");
    ASSERT_TRUE(v.ok()) << v.error().message();
    vault.emplace(std::move(v).value());
    auto init = vault->engine({"init", vault->repo()}, true);
    ASSERT_TRUE(init.ok()) << init.error().message();
  }

  // How many snapshots the stand-in holds.
  std::size_t snapshot_count() const {
    return entries_with_prefix(dir / "vault-data/snapshots", "").size() - 2;  // "." and ".."
  }

  process::testing::TempDir dir;
  process::testing::ScopedEnv tmpdir{"TMPDIR", dir / "tmp"};
  std::optional<Vault> vault;
};

}  // namespace zub::vault::testing
