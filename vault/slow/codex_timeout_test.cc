// The real 30-second limit of a Codex run: the hanging child is ended and
// reaped, the read gives no registration and the registration fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "util/process/testing.h"
#include "vault/codex.h"
#include "vault/codex_testing.h"

namespace zub::vault::codex {
namespace {

using process::testing::ScopedEnv;
using process::testing::TempDir;

TEST(CodexTimeout, AHangingCodexIsEndedAtThirtySeconds) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path());
  const std::string codex = testing::install_fake_codex(dir / "bin");
  testing::set_fake_codex_mode(dir.path(), "hang");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(registered_server(codex).has_value());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(36));
  const auto add = run_codex(codex, {"mcp", "add", "zub-vault", "--", "/x", "serve"});
  EXPECT_EQ(add.error().message(), kFailed);
  EXPECT_EQ(std::chrono::steady_clock::now() - started < std::chrono::seconds(72), true);
  // nothing was registered by the ended runs
  EXPECT_FALSE(process::testing::exists(testing::fake_codex_state(dir.path()) + "/registration.json"));
}

}  // namespace
}  // namespace zub::vault::codex
