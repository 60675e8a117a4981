// Two zub processes creating a repository in one place at once, many times.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "backup/testing.h"

namespace backup {
namespace {

using cli::testing::Outcome;
using Init = testing::ProgramTest;

// Two processes creating a repository in one empty folder at once: exactly
// one wins, and the secrets it was given open what is there.
TEST_F(Init, OfTwoAtOnceExactlyOneSucceeds) {
  for (int round = 0; round < 50; ++round) {
    const std::string place = dir / ("race" + std::to_string(round));
    Outcome results[2];
    std::thread other([&] { results[1] = zub({"init", place, "--json", "--password-stdin"}, "second password\n"); });
    results[0] = zub({"init", place, "--json", "--password-stdin"}, "first password\n");
    other.join();
    const int winners = (results[0].status == 0) + (results[1].status == 0);
    ASSERT_EQ(winners, 1) << round << results[0].err << results[1].err;
    const int winner = results[0].status == 0 ? 0 : 1;
    EXPECT_EQ(results[1 - winner].err,
              "error: " + place + " is not empty; a repository needs a new or empty place\n");
    const auto listed = zub({"list", place, "--password-stdin"}, winner == 0 ? "first password\n" : "second password\n");
    EXPECT_EQ(listed.status, 0) << round << listed.err;
    if (round % 10 == 0) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(results[winner].out, m, std::regex(R"re("recovery_key":"([^"]+)")re")));
      repo = place;
      EXPECT_EQ(reader("unlock", "recovery", m[1].str())["mac_ok"], true);
    }
  }
}

}  // namespace
}  // namespace backup
