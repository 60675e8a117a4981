// Prompts on a real pseudo-terminal, driven by Python's pty support: echo is
// off while a secret is typed and back afterwards, also when a signal ends the
// process at the prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/testing.h"

namespace backup {
namespace {

using testing::TempDir;

// Runs pty_session.py with the JSON steps, the zub binary and args, then parses its JSON reply; a
// non-zero script status, unparsable output or a non-null "failed" fails the test, but the result
// is still returned.
nlohmann::json pty_session(const nlohmann::json& steps, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", testing::script("pty_session.py"), steps.dump(),
                                   cli::testing::zub_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = testing::run_program(argv);
  EXPECT_EQ(run.status, 0);
  // Parsing without exceptions: bad text gives a discarded value, which the next check reports
  // along with the raw output.
  auto result = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(result.is_discarded()) << run.out;
  EXPECT_TRUE(result["failed"].is_null()) << result.dump();
  return result;
}

// The two typed passwords differ on purpose, so init must end with status 1 after both prompts;
// each echo step records the terminal's echo state while typing, and both must read off.
TEST(PromptOnTerminal, EchoIsOffWhileTypingAndBackAfterwards) {
  const TempDir dir;
  const auto r = pty_session(
      {{{"expect", "New repository password: "}},
       {{"echo", true}},
       {{"send", "typed-secret-1\n"}},
       {{"expect", "Repeat the password: "}},
       {{"echo", true}},
       {{"send", "typed-secret-2\n"}}},
      {"backup", "init", dir / "R"});
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["echo_seen"], nlohmann::json::array({false, false}));
  EXPECT_EQ(r["echo_after"], true);
  const std::string output = r["output"];
  EXPECT_EQ(output.find("typed-secret"), std::string::npos) << output;
  EXPECT_NE(output.find("error: the passwords do not match"), std::string::npos) << output;
  // the line feed written after each secret
  EXPECT_NE(output.find("New repository password: \r\nRepeat the password: \r\n"), std::string::npos) << output;
}

TEST(PromptOnTerminal, SignalAtThePromptGivesTheTerminalBack) {
  // Each signal gets its own fresh repository, and is sent while the unfinished "half" still sits
  // at the prompt.
  for (const char* sig : {"INT", "TERM"}) {
    const TempDir dir;
    const auto r = pty_session({{{"expect", "New repository password: "}},
                                {{"send", "half"}},
                                {{"echo", true}},
                                {{"signal", sig}}},
                               {"backup", "init", dir / "R"});
    // The status is the negated signal number, INT giving -2 and TERM -15, so the process must die
    // by the signal rather than exit.
    EXPECT_EQ(r["status"], std::string(sig) == "INT" ? -2 : -15) << sig;
    EXPECT_EQ(r["echo_seen"], nlohmann::json::array({false})) << sig;
    EXPECT_EQ(r["echo_after"], true) << sig;
  }
}

}  // namespace
}  // namespace backup
