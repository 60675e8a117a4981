// The vault store against the archiver this project builds.
#include <gtest/gtest.h>

#include "util/process/testing.h"
#include "vault/layout.h"
#include "vault/testing.h"
#include "vault/workspace.h"

namespace zub::vault {
namespace {

using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;
using process::testing::write_text;

// Skips the test when testing::real_zub returns an empty path.
#define REAL_ZUB_OR_SKIP(var)                                                                       \
  const std::string var = testing::real_zub();                                                     \
  if (var.empty()) GTEST_SKIP() << "the real zub is not built in $ZUB_BUILD_DIR (ninja zub first)"

// TMPDIR and HOME point into the test's own temporary directory, so temporary entries and zub's
// home state can be inspected there.
class RealZubTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv tmpdir{"TMPDIR", dir.path()};
  ScopedEnv home{"HOME", dir / "home"};
};

TEST_F(RealZubTest, InitListAndAReadOnlyWorkspace) {
  REAL_ZUB_OR_SKIP(zub);
  auto v = Vault::make(dir / "vault-data", zub, "a vault password");
  ASSERT_TRUE(v.ok());
  const auto init = v->engine({"init", v->repo()}, true);
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_EQ(init.value().at("kind"), "backup-init");
  EXPECT_TRUE(init.value().at("recovery_key").is_string());
  {
    auto ws = workspace(v.value());
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    // A workspace opened on a fresh vault holds the marker file and the conversations and
    // originals directories.
    EXPECT_EQ(read_text(ws->path() + "/vault.json"), kMarkerBytes);
    EXPECT_TRUE(process::testing::exists(ws->path() + "/conversations"));
    EXPECT_TRUE(process::testing::exists(ws->path() + "/originals"));
  }
  // Once the workspace scope has ended, no zub-chat- entry is left in TMPDIR.
  EXPECT_TRUE(testing::entries_with_prefix(dir.path(), "zub-chat-").empty());
  const auto listed = v->engine({"list", v->repo()}, true);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_TRUE(listed.value().at("snapshots").empty());  // the workspace added no snapshot
  // zub keeps its state where the vault told it to
  EXPECT_TRUE(process::testing::exists(v->state_dir()));
  EXPECT_EQ(read_text(v->lock_path()), "0");

  // A wrong password makes list fail with exit 1, and the error carries the generic operation
  // message.
  auto wrong = Vault::make(v->repo(), zub, "not the password");
  const auto refused = wrong->engine({"list", wrong->repo()}, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "ZUB operation list failed (exit 1). Nonzero backup exits may have saved a partial snapshot; inspect "
            "locally.");
  // a second init of the same place is a failure of init
  EXPECT_EQ(v->engine({"init", v->repo()}, true).error().message().find("ZUB operation init failed (exit 1)."), 0u);
}

TEST_F(RealZubTest, SaveAndReadBack) {
  REAL_ZUB_OR_SKIP(zub);
  // The test is skipped when the built zub lacks the run or restore subcommand.
  for (const char* sub : {"run", "restore"}) {
    const std::string missing = testing::missing_subcommand(zub, sub);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  auto v = Vault::make(dir / "vault-data", zub, "a vault password");
  ASSERT_TRUE(v->engine({"init", v->repo()}, true).ok());
  // conversation_path takes an id in its 64-character form.
  const std::string id(64, 'd');
  {
    auto ws = workspace(v.value());
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    write_text(ws->path() + "/" + conversation_path(id), "{\"id\":1}");
    // A file written into the first workspace is saved by run; the second workspace shows that
    // file restored from the snapshot.
    const auto run = v->engine({"run", v->repo(), ws->path(), "--read-all"}, true);
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_TRUE(run.value().contains("snapshot"));
  }
  auto ws = workspace(v.value());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(read_text(ws->path() + "/" + conversation_path(id)), "{\"id\":1}");
  EXPECT_EQ(read_text(ws->path() + "/vault.json"), kMarkerBytes);
  // close is called explicitly so that its result can be checked. list then shows only the
  // snapshot from run, because workspaces themselves add none.
  ASSERT_TRUE(ws->close().ok());
  EXPECT_EQ(v->engine({"list", v->repo()}, true).value().at("snapshots").size(), 1u);
}

}  // namespace
}  // namespace zub::vault
