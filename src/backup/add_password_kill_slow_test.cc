// zub backup add-password killed at random moments: the config is always the
// old or the new object, and the old password always opens it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "backup/testing.h"

namespace backup {
namespace {

using testing::PASSWORD;
using AddPasswordKilled = testing::ProgramTest;

TEST_F(AddPasswordKilled, ConfigIsOldOrNew) {
  init_text();
  std::mt19937 random(12345);
  std::size_t slots = 2;
  for (int round = 0; round < 12; ++round) {
    const int delay_ms = std::uniform_int_distribution<int>(0, 600)(random);
    const int status = testing::run_zub_killed_after(
        {"backup", "add-password", repo, "--password-stdin"}, std::string(PASSWORD) + "\nanother password\n",
        delay_ms, {{"ZUB_STATE_DIR", state}});
    std::filesystem::remove(repo + "/locks/writer");
    const auto now = reader("unlock", "password", PASSWORD);
    ASSERT_EQ(now["mac_ok"], true) << round;
    const std::size_t count = now["slots"].size();
    ASSERT_TRUE(count == slots || count == slots + 1) << round << " status " << status;
    if (status == 0) EXPECT_EQ(count, slots + 1);
    slots = count;
  }
}

}  // namespace
}  // namespace backup
