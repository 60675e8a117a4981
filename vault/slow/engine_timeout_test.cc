// The real time limit of one `zub` run: SIGTERM at 180 s, SIGKILL 10 s later
// for a child that ignores it, and no workspace left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "util/process/testing.h"
#include "vault/testing.h"
#include "vault/workspace.h"

namespace zub::vault {
namespace {

using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;

TEST(EngineTimeout, TermThenKillAtTheRealLimit) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  const std::string stubborn = dir / "zub";
  process::testing::write_text(stubborn,
                               "#!/bin/sh\ntrap 'echo term >> \"$0.log\"' TERM\ncat >/dev/null\n"
                               "i=0; while [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n");
  ASSERT_EQ(::chmod(stubborn.c_str(), 0755), 0);
  auto v = Vault::make(dir / "vault-data", stubborn, "pw");
  ASSERT_TRUE(v.ok());
  const auto started = std::chrono::steady_clock::now();
  auto ws = workspace(v.value());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), "ZUB timed out; inspect snapshots before retrying a write.");
  EXPECT_EQ(read_text(stubborn + ".log"), "term\n");
  EXPECT_GE(took, std::chrono::seconds(189));
  EXPECT_LT(took, std::chrono::seconds(200));
  EXPECT_TRUE(testing::entries_with_prefix(dir.path(), "zub-chat-").empty());
  EXPECT_TRUE(v->locked().ok());
}

}  // namespace
}  // namespace zub::vault
