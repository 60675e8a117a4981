// zub backup add-password through the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/testing.h"

namespace backup {
namespace {

using testing::PASSWORD;
using AddPassword = testing::ProgramTest;

// Reads the file as raw bytes, so the config can be compared byte for byte before and after a
// refused command.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AddPassword, NewSlotLastOldSlotsUnchangedEveryPasswordOpens) {
  // init_text returns the recovery key, which the --recovery run below uses. The fresh repository
  // already holds two slots, as the checks on slots [0] and [1] and the size of 3 after one
  // addition show.
  const std::string key = init_text();
  const auto before = reader("unlock", "password", PASSWORD);
  // With --password-stdin the input holds the current password and then the new one, a line each,
  // with no repeat line.
  const auto o = zub({"add-password", repo, "--password-stdin"}, std::string(PASSWORD) + "\nsecond password\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "added a password slot (unlocked with the password)\n");
  const auto after = reader("unlock", "password", "second password");
  ASSERT_EQ(after["slots"].size(), 3u);
  EXPECT_EQ(after["slots"][0], before["slots"][0]);
  EXPECT_EQ(after["slots"][1], before["slots"][1]);
  // reader reports which slot opened. The new password matches slot 2, appended after the
  // unchanged slots 0 and 1, while the old password still opens slot 0.
  EXPECT_EQ(after["slot"], 2);
  EXPECT_EQ(after["mac_ok"], true);
  EXPECT_EQ(reader("unlock", "password", PASSWORD)["slot"], 0);
  // A successful add leaves no writer lock behind.
  EXPECT_FALSE(std::filesystem::exists(repo + "/locks/writer"));

  // Unlocked with the recovery key, the next slot lands at index 3, and its password works for an
  // ordinary list.
  const auto by_key = zub({"add-password", repo, "--recovery", "--password-stdin"}, key + "\nthird password\n");
  ASSERT_EQ(by_key.status, 0) << by_key.err;
  EXPECT_EQ(by_key.out, "added a password slot (unlocked with the recovery key)\n");
  EXPECT_EQ(reader("unlock", "password", "third password")["slot"], 3);
  EXPECT_EQ(zub({"list", repo, "--password-stdin"}, "third password\n").status, 0);
}

TEST_F(AddPassword, AHeldLockLeavesTheConfigAlone) {
  init_text();
  std::filesystem::create_directories(repo + "/locks");
  { std::ofstream(repo + "/locks/writer") << "pid 1 since 2023-11-14 22:13 UTC\ntoken 00\n"; }
  // A writer lock placed by hand must stop the command before it writes anything, so the config
  // bytes are kept here to prove they stay the same.
  const std::string config = read_bytes(repo + "/config");
  const auto o = zub({"add-password", repo, "--password-stdin"}, std::string(PASSWORD) + "\nsecond password\n");
  EXPECT_EQ(o.status, 1);
  // The error quotes the lock file's first line and names locks/writer in the repository.
  EXPECT_EQ(o.err, "error: another backup is writing to this repository (pid 1 since 2023-11-14 22:13 UTC), or one "
                   "was interrupted: if none is running, delete locks/writer in " + repo + "\n");
  EXPECT_EQ(read_bytes(repo + "/config"), config);
}

// Both processes unlock from the config they read first; the slot each adds
// goes after the slots stored when it holds the lock, so both survive.
TEST_F(AddPassword, TwoAtOnceKeepBothSlots) {
  init_text();
  const auto before = reader("unlock", "password", PASSWORD);
  bool done[2] = {false, false};
  // The two runs may collide on the writer lock. Each round reruns only the side that has not yet
  // succeeded, for at most 10 rounds, and any failure must be the lock error.
  for (int attempt = 0; attempt < 10 && !(done[0] && done[1]); ++attempt) {
    cli::testing::Outcome results[2];
    std::thread other([&] {
      if (!done[1]) results[1] = zub({"add-password", repo, "--password-stdin"}, std::string(PASSWORD) + "\nnew password B\n");
    });
    if (!done[0]) results[0] = zub({"add-password", repo, "--password-stdin"}, std::string(PASSWORD) + "\nnew password A\n");
    other.join();
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      if (results[i].status == 0) done[i] = true;
      else EXPECT_NE(results[i].err.find("another backup is writing to this repository"), std::string::npos) << results[i].err;
    }
  }
  ASSERT_TRUE(done[0] && done[1]);
  const auto a = reader("unlock", "password", "new password A");
  const auto b = reader("unlock", "password", "new password B");
  // Two original slots plus A's and B's make four, and both new passwords see the same slot list.
  ASSERT_EQ(a["slots"].size(), 4u);
  EXPECT_EQ(a["slots"][0], before["slots"][0]);
  EXPECT_EQ(a["slots"][1], before["slots"][1]);
  EXPECT_EQ(a["slots"], b["slots"]);
  EXPECT_EQ(reader("unlock", "password", PASSWORD)["mac_ok"], true);
}

TEST_F(AddPassword, PromptsInOrderOnATerminal) {
  init_text();
  const auto steps = nlohmann::json::array(
      {{{"expect", "Repository password: "}},
       {{"send", std::string(PASSWORD) + "\n"}},
       {{"expect", "New repository password: "}},
       {{"echo", true}},
       {{"send", "terminal password\n"}},
       {{"expect", "Repeat the password: "}},
       {{"send", "terminal password\n"}},
       {{"expect", "Current password (again): "}},
       {{"send", std::string(PASSWORD) + "\n"}},
       {{"expect", "added a password slot (unlocked with the password)"}}});
  // The python script runs the program on a terminal, follows the expect, send and echo steps in
  // order, and prints its findings as JSON.
  std::vector<std::string> argv = {"/usr/bin/python3", testing::script("pty_session.py"), steps.dump(),
                                   "/usr/bin/env", "ZUB_STATE_DIR=" + state, cli::testing::zub_path(),
                                   "backup", "add-password", repo};
  const auto run = testing::run_program(argv);
  ASSERT_EQ(run.status, 0);
  const auto r = nlohmann::json::parse(run.out);
  EXPECT_TRUE(r["failed"].is_null()) << r.dump();
  EXPECT_EQ(r["status"], 0);
  // The script's single echo reading must be false and echo must be on again afterwards. Neither
  // password may appear in the captured terminal output.
  EXPECT_EQ(r["echo_seen"], nlohmann::json::array({false}));
  EXPECT_EQ(r["echo_after"], true);
  const std::string output = r["output"];
  EXPECT_EQ(output.find("terminal password"), std::string::npos);
  EXPECT_EQ(output.find(PASSWORD), std::string::npos);
  EXPECT_EQ(reader("unlock", "password", "terminal password")["slot"], 2);
}

}  // namespace
}  // namespace backup
