// check --read-data and drill --full killed at spread-out moments: the
// repository is unchanged and each record is the old one or a whole new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "backup/testing.h"

namespace backup {
namespace {

namespace fs = std::filesystem;

// An unreadable or missing file yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root` with its content.
std::map<std::string, std::string> contents(const std::string& root) {
  // Keyed by full path, so comparing two maps checks both the set of files and every byte of each.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = slurp(e.path());
  return out;
}

// Builds a repository with one completed backup and full drill, then kills check --read-data and
// drill --full at growing delays, requiring the repository files unchanged and the verified and
// drill records each whole after every round.
TEST(MaintenanceKilled, RepositoryUnchangedRecordsWhole) {
  testing::TempDir dir;
  const std::string repo = dir / "R", src = dir / "src", state = dir / "state";
  fs::create_directories(src);
  // File sizes 300000 … 300007 add up to 2400028, the total the drill record must end with.
  for (int i = 0; i < 8; ++i) std::ofstream(fmt::format("{}/f{}", src, i)) << std::string(300000 + i, 'a' + i);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUB_PASSWORD", "password123"}, {"ZUB_NEW_PASSWORD", "password123"}, {"ZUB_STATE_DIR", state}};
  // These setup runs must end on their own, since status 0 is required even with a kill scheduled.
  ASSERT_EQ(testing::run_zub_killed_after({"backup", "init", repo}, "", 20000, env), 0);
  ASSERT_EQ(testing::run_zub_killed_after({"backup", "run", repo, src}, "", 20000, env), 0);
  ASSERT_EQ(testing::run_zub_killed_after({"backup", "drill", repo, "--full"}, "", 20000, env), 0);
  const auto before = contents(repo);
  std::string verified, drill;
  // If several names share a prefix, the last one listed wins.
  for (const auto& e : fs::directory_iterator(state)) {
    const std::string name = e.path().filename();
    if (name.starts_with("verified-")) verified = e.path();
    if (name.starts_with("drill-")) drill = e.path();
  }
  ASSERT_FALSE(verified.empty());
  ASSERT_FALSE(drill.empty());
  const std::string old_drill = slurp(drill);

  const std::vector<std::vector<std::string>> commands = {{"backup", "check", repo, "--read-data"},
                                                          {"backup", "drill", repo, "--full"}};
  int killed = 0;
  for (int round = 0; round < 12; ++round) {
    // Delays 3, 12, 21, … up to 102 in round 11, with even rounds running check and odd rounds
    // drill.
    const int delay = 3 + round * 9;
    // 128 + 9 = 137 is the status of a process ended by signal 9.
    if (testing::run_zub_killed_after(commands[round % 2], "", delay, env) == 128 + 9) ++killed;
    EXPECT_EQ(contents(repo), before) << "round " << round;
    const std::string v = slurp(verified);
    // The record must stay exactly 16 bytes with first byte 1 whether or not the kill landed.
    ASSERT_EQ(v.size(), 16u) << "round " << round;
    EXPECT_EQ(v[0], 1);
    const std::string d = slurp(drill);
    // Either the old drill record or a whole new one starting "1 "; both must end with the file
    // count and total size.
    EXPECT_TRUE(d == old_drill || d.starts_with("1 ")) << d;
    EXPECT_TRUE(d.ends_with(" full 8 2400028\n")) << d;
  }
  // Without at least one real kill the rounds would show nothing about interruption.
  EXPECT_GT(killed, 0);  // some runs were cut short
}

}  // namespace
}  // namespace backup
