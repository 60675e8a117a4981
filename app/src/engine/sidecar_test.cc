/*
 * Tests the archiver-running layer against fake programs named through ZUB_BIN. It covers how the
 * one message is picked from standard error, how standard output becomes one JSON value, how the
 * program path is chosen, and what run_zub passes to the child and hands back. The last test
 * checks plan passwords against an in-memory keychain.
 */
#include "engine/sidecar.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/passwords.h"
#include "plans/white_space.h"
#include "util/keychain/testing.h"
#include "util/process/testing.h"

namespace engine {
namespace {

using zub::process::testing::FakeProgram;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;

// The indented case shows that only a line starting with "error:" counts as an error line.
// Otherwise the last line with text wins, trimmed, with its "error:" kept. The last case starts
// with a multi-byte space, so it is not an error line either, and trimming removes the white space
// at both ends.
TEST(ErrorFromStderr, PicksTheOneMessage) {
  struct Case {
    std::string err, message;
  } cases[] = {
      {"", "zub stopped without saying why"},
      {"\n  \n\t\n", "zub stopped without saying why"},
      {"scanning 3 files\nerror: wrong password or recovery key (or not the key for this repository)\nreport: 0 bytes\n",
       "wrong password or recovery key (or not the key for this repository)"},
      {"error:error:  twice \r\n", "twice"},
      {"a text line\n   word   \n\n", "word"},
      {"x\n  error: indented\n", "error: indented"},
      {"error: first\nerror: second\nlater\n", "second"},
      {"no line feed at the end", "no line feed at the end"},
      {"\xc2\xa0" "error: not at the start\xe3\x80\x80\n", "error: not at the start"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_stderr(c.err), c.message) << c.err;
}

// Trimming works on whole UTF-8 characters: multi-byte white space is removed at both ends, while
// other multi-byte characters stay untouched.
TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(plans::trim_white_space("\xe2\x80\x83 a b\xc2\x85\xe3\x80\x80"), "a b");
  EXPECT_EQ(plans::trim_white_space("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(plans::trim_white_space("x\xe2\x80\x8b"), "x\xe2\x80\x8b");  // zero width space is not white space
  EXPECT_EQ(plans::trim_white_space("   "), "");
}

// Two values in a row, empty output, a cut-off value and 200 nested arrays (past the 127-level
// limit) all fail. Every failure carries standard error's message with its "error:" removed.
TEST(ParseJsonOutput, OneValueOrTheStandardErrorMessage) {
  SidecarOutput o;
  o.err = "error: it broke\n";
  struct Case {
    std::string out;
    bool ok;
  } cases[] = {
      {" \n{\"kind\":\"backup-list\",\"snapshots\":[]}\n\n", true},
      {"null", true},
      {"\"text\"", true},
      {"[1,2]", true},
      {"{\"a\":1}{\"b\":2}", false},
      {"", false},
      {"{\"a\":", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) {
    o.out = c.out;
    auto r = parse_json_output(o);
    EXPECT_EQ(r.ok(), c.ok) << c.out;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "it broke");
    }
  }
  // The leading tab and trailing line feed are trimmed from text, and the ordered value dumps with
  // b before a, as printed.
  o.out = "\t{\"b\":1,\"a\":2}\n";
  auto r = parse_json_output(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "{\"b\":1,\"a\":2}");
  EXPECT_EQ(r->value.dump(), "{\"b\":1,\"a\":2}");  // order kept
}

// An empty ZUB_BIN is returned as is rather than falling through to the later choices.
TEST(ZubPath, EnvironmentThenBesideThenSearchPath) {
  {
    ScopedEnv bin("ZUB_BIN", std::string("/nowhere/zub"));
    EXPECT_EQ(zub_path(), "/nowhere/zub");
  }
  {
    ScopedEnv bin("ZUB_BIN", std::string(""));
    EXPECT_EQ(zub_path(), "");
  }
  ScopedEnv bin("ZUB_BIN", std::nullopt);
  // no zub beside this test program
  EXPECT_EQ(zub_path(), "zub");
}

// Exit code 3 still gives a successful result, since judging the code is left to callers.
TEST(RunZub, PasswordOnlyOnStdinArgumentsUnchanged) {
  FakeProgram fake;
  fake.add({.match = {"backup", "list"}, .out = "{}", .err = "progress\xff\n", .exit_code = 3});
  ScopedEnv bin("ZUB_BIN", fake.path());
  auto r = run_zub({"list", "/repo with space", "--json"}, "pass word");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "{}");
  // The invalid 0xff byte in standard error comes back as the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(r->err, "progress\xef\xbf\xbd\n");
  EXPECT_EQ(r->code, 3);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"backup", "list", "/repo with space", "--json", "--password-stdin"}));
  EXPECT_EQ(calls[0].input, "pass word\n");
  // The password must appear in no environment value of the child, only on its standard input.
  for (const auto& [k, v] : calls[0].env) EXPECT_EQ(v.find("pass word"), std::string::npos) << k;
}

// A missing program and a directory named zub both fail to start, with the system's text. A child
// killed by a signal is a successful run whose code is -1.
TEST(RunZub, StartFailuresAndSignals) {
  TempDir dir;
  ::mkdir((dir / "zub").c_str(), 0755);
  {
    ScopedEnv bin("ZUB_BIN", dir / "missing");
    auto r = run_zub({"list", "/r", "--json"}, "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not start " + dir / "missing" + ": No such file or directory (os error 2)");
  }
  {
    ScopedEnv bin("ZUB_BIN", dir / "zub");
    auto r = run_zub({"list", "/r", "--json"}, "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not start " + dir / "zub" + ": Permission denied (os error 13)");
  }
  FakeProgram fake;
  fake.add({.signal = SIGKILL});
  ScopedEnv bin("ZUB_BIN", fake.path());
  auto r = run_zub({"run", "/r", "/s", "--json"}, "pw");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, -1);
}

// MemoryKeychain stands in for the system keychain within the scope; setting fail makes later
// reads fail with exactly that text.
TEST(PlanPassword, MissingItemAndKeychainFailuresAreTexts) {
  zub::keychain::testing::MemoryKeychain keychain;
  zub::keychain::ScopedKeychain scope(keychain);
  auto none = plan_password("p1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the password for this plan is not saved on this computer");
  ASSERT_TRUE(plan_entry("p1")->write("pw").ok());
  EXPECT_EQ(keychain.get("zub-backup", "p1"), "pw");
  EXPECT_EQ(plan_password("p1")->view(), "pw");
  keychain.fail = "the keychain is locked";
  auto locked = plan_password("p1");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "the keychain is locked");
}

}  // namespace
}  // namespace engine
