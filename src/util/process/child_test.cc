/*
 * Checks run, start and communicate against a FakeProgram, a script that records each call's argv,
 * environment and standard input in its own folder and answers from the rules added to it. Each
 * test scripts an answer, drives a child, compares the Output or error with what it expects, and
 * reads the records through calls() to see what the child really got.
 */
#include "util/process/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "util/process/testing.h"

namespace zub::process {
namespace {

using testing::FakeProgram;
using testing::Rule;

TEST(Child, PassesArgumentsUnsplitAndFeedsStdinOnly) {
  FakeProgram fake;
  fake.add({.match = {"backup"}, .out = "out\n", .err = "err\n", .exit_code = 3});
  // Each argument holds a space, a shell variable, a command substitution, a separator or nothing
  // at all; the fake sees them byte for byte only if no shell splits or expands them.
  const std::vector<std::string> args = {"backup", "two words", "$HOME", "`id`", "-x;rm -rf /", ""};
  auto r = run({.program = fake.path(), .args = args}, {.input = "s3cret\n"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), args);
  EXPECT_EQ(calls[0].input, "s3cret\n");
  // The secret may reach the child only through standard input, so no environment value the child
  // saw may contain it.
  for (const auto& [k, v] : calls[0].env) EXPECT_EQ(v.find("s3cret"), std::string::npos) << k;
}

TEST(Child, EnvironmentChangesAndWorkingFolder) {
  FakeProgram fake;
  fake.add({});
  testing::TempDir cwd;
  testing::ScopedEnv keep("ZUB_TEST_KEEP", std::string("kept"));
  testing::ScopedEnv drop("ZUB_TEST_DROP", std::string("dropped"));
  // The value "v=1" holds an '=', and calls() splits each entry at its first '=', so it must come
  // back whole; ZUB_TEST_KEEP is set only in the parent and must be inherited, while ZUB_TEST_DROP
  // is removed by its nullopt entry.
  auto r = run({.program = fake.path(),
                .env = {{"ZUB_TEST_SET", "v=1"}, {"ZUB_TEST_DROP", std::nullopt}},
                .cwd = cwd.path()});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto c = fake.calls().at(0);
  EXPECT_EQ(c.env.at("ZUB_TEST_SET"), "v=1");
  EXPECT_EQ(c.env.at("ZUB_TEST_KEEP"), "kept");
  EXPECT_EQ(c.env.count("ZUB_TEST_DROP"), 0u);
  EXPECT_EQ(c.input, "");  // nothing to write: stdin closed at once
}

TEST(Child, LargeOutputsOnBothStreamsDoNotStall) {
  // far more than a pipe holds, on both streams, while stdin is also large
  const std::string big_out(3 << 20, 'o'), big_err(2 << 20, 'e'), big_in(1 << 20, 'i');
  FakeProgram fake;
  fake.add({.out = big_out, .err = big_err});
  auto r = run({.program = fake.path()}, {.input = big_in});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out.size(), big_out.size());
  EXPECT_EQ(r->err.size(), big_err.size());
  EXPECT_EQ(fake.calls().at(0).input.size(), big_in.size());
}

TEST(Child, SignalEndGivesMinusOne) {
  FakeProgram fake;
  fake.add({.out = "partial", .signal = SIGKILL});
  auto r = run({.program = fake.path()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "partial");
}

TEST(Child, StartFailuresGiveTheSystemReason) {
  testing::TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  struct Case {
    std::string program, text;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "folder", "Permission denied (os error 13)"},
      {"zub-no-such-program-on-path", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = start({.program = c.program});
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message(), c.text) << c.program;
  }
}

TEST(Child, BareNameIsFoundOnPath) {
  FakeProgram fake("zub-fake-tool");
  fake.add({.out = "found"});
  // The fake's folder goes first so the bare name resolves to it; the rest of PATH is kept.
  testing::ScopedEnv path("PATH", fake.dir() + ":" + std::getenv("PATH"));
  auto r = run({.program = "zub-fake-tool", .args = {"x"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "found");
}

TEST(Child, WriteToAChildThatLeftIsAnErrorAndTheChildIsReaped) {
  // the child exits without reading; the input is larger than a pipe holds,
  // so the write must meet the closed pipe (and SIGPIPE must not end us)
  FakeProgram fake;
  fake.add({.read_stdin = false});
  const std::string input(1 << 20, 'x');
  auto c = start({.program = fake.path()});
  ASSERT_TRUE(c.ok());
  const pid_t pid = c->pid();
  auto r = c->communicate({.input = input});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Broken pipe (os error 32)");
  int status;
  // WNOHANG keeps this from blocking; -1 with ECHILD shows that communicate already waited for the
  // child.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, TimeoutTerminatesAndReaps) {
  FakeProgram fake;
  fake.add({.sleep_s = 30});
  // 300 ms ends a 30 s sleep; the expected SIGTERM means the child ended within the 500 ms grace,
  // so no SIGKILL was needed.
  auto r = run({.program = fake.path()}, {.timeout = std::chrono::milliseconds(300), .grace = std::chrono::milliseconds(500)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(Child, DestroyingARunningChildEndsIt) {
  FakeProgram fake;
  fake.add({.sleep_s = 30});
  pid_t pid;
  {
    auto c = start({.program = fake.path()});
    ASSERT_TRUE(c.ok());
    pid = c->pid();
  }
  // kill with signal 0 only probes the process; it fails once the destructor has ended and reaped
  // the child.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST(Child, OutputOverTheCapFails) {
  FakeProgram fake;
  fake.add({.out = std::string(100000, 'x')});
  // 100000 bytes against a cap of 1000 must fail the call rather than return a shortened output.
  auto r = run({.program = fake.path()}, {.max_output_bytes = 1000});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the program wrote more output than is allowed");
}

TEST(Child, ScriptedRulesAnswerInOrderAndCountUses) {
  FakeProgram fake;
  // The first rule answers once, so the second call falls through to the next rule with the same
  // words; "backup list" matches only the one-word prefix and "estimate" matches nothing, which
  // the test expects as exit code 99 and rule "none".
  fake.add({.match = {"backup", "run"}, .out = "first", .times = 1});
  fake.add({.match = {"backup", "run"}, .out = "later"});
  fake.add({.match = {"backup"}, .out = "other"});
  auto a = run({.program = fake.path(), .args = {"backup", "run"}});
  auto b = run({.program = fake.path(), .args = {"backup", "run"}});
  auto c = run({.program = fake.path(), .args = {"backup", "list"}});
  auto d = run({.program = fake.path(), .args = {"estimate"}});
  EXPECT_EQ(a->out, "first");
  EXPECT_EQ(b->out, "later");
  EXPECT_EQ(c->out, "other");
  EXPECT_EQ(d->exit_code, 99);
  EXPECT_EQ(fake.calls().size(), 4u);
  EXPECT_EQ(fake.calls()[3].rule, "none");
}

}  // namespace
}  // namespace zub::process
