/*
 * Tests Entry names and Secret in-process, and exercises the real Secret Service by running this
 * binary again inside a private keyring session. Each Keychain.* test starts such a session
 * through run_self_in_keyring, or through process::run with a bus that does not exist. The session
 * runs exactly one InSession test, and expect_session_passed checks that test's gtest output. The
 * DISABLED_ prefix keeps InSession tests out of the ordinary run, because they only make sense
 * inside a prepared session.
 */
#include "util/keychain/keychain.h"

#include <gtest/gtest.h>

#include "util/keychain/testing.h"
#include "util/process/child.h"
#include "util/process/testing.h"

namespace zub::keychain {
namespace {

using process::testing::TempDir;

std::string self_path() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink returns -1 on failure, and index 0 then yields an empty string. Reading one byte less
  // than the buffer always leaves room for the terminator.
  self[n > 0 ? n : 0] = 0;
  return self;
}

// The secret-tool command line, the tests' independent reader and writer.
process::Output secret_tool(const std::vector<std::string>& args, std::string_view input = {}) {
  // A failed run is recorded as a test failure but still returns an empty Output, so the caller's
  // checks go on.
  auto r = process::run({.program = "secret-tool", .args = args}, {.input = input});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : process::Output{};
}

void expect_session_passed(const process::Output& o) {
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  // Requiring exactly one passed test catches a filter that matched nothing, which would otherwise
  // exit 0 with no tests run.
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
  EXPECT_EQ(o.out.find("tests ran"), std::string::npos) << "more than one test ran:\n" << o.out;
}

#define SKIP_WITHOUT_KEYRING()                                                                       \
  if (!testing::keyring_tools_present()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon " \
                                                         "is not installed (scripts/setup installs them)"

TEST(Entry, RefusesNamesTheKeychainCannotHold) {
  EXPECT_TRUE(Entry::make("zub-backup", "p1a2b").ok());
  // The length argument keeps the embedded NUL, which a plain literal would end at.
  auto nul = Entry::make("zub-backup", std::string("p1\0x", 4));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "the keychain cannot use this name: \"p1\\0x\"");
  // A lone 0xff byte is not valid UTF-8, so the service name is refused as well.
  EXPECT_FALSE(Entry::make("zub-\xff", "p").ok());
}

TEST(Secret, AppendKeepsTheText) {
  Secret s("pass");
  s.append("word\n");
  EXPECT_EQ(s.view(), "password\n");
  Secret moved(std::move(s));
  EXPECT_EQ(moved.view(), "password\n");
  // The move constructor wipes its source, so the moved-from secret is empty.
  EXPECT_EQ(s.size(), 0u);
}

// --- inside a keyring session (started by the tests below) ---

TEST(InSession, DISABLED_RoundTrip) {
  auto e = Entry::make("zub-backup", "p1a2b");
  ASSERT_TRUE(e.ok());
  // The session's home is a fresh TempDir, so the item cannot exist yet and must read as not found
  // rather than as a failure.
  auto none = e->read();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(e->write("first secret").ok());
  ASSERT_TRUE(e->write("sécret 2").ok());  // replaces
  auto found = e->read();
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->view(), "sécret 2");
  EXPECT_EQ(secret_tool({"lookup", "service", "zub-backup", "account", "p1a2b"}).out, "sécret 2");
  // A search over all items confirms that the replacing write left no second item holding the
  // first secret.
  EXPECT_EQ(secret_tool({"search", "--all", "service", "zub-backup"}).out.find("first secret"), std::string::npos);

  // an item made by another program is found by its attributes
  secret_tool({"store", "--label=other", "service", "zub-backup", "account", "p99"}, "from secret-tool");
  auto other = Entry::make("zub-backup", "p99")->read();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->has_value());
  EXPECT_EQ((*other)->view(), "from secret-tool");
  // the account must match: a prefix is another item
  EXPECT_FALSE(Entry::make("zub-backup", "p9")->read()->has_value());

  auto removed = e->remove();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  // Removing an item that is already gone reports false instead of failing.
  EXPECT_FALSE(*e->remove());
  EXPECT_FALSE(e->read()->has_value());
  // Outside the code under test, secret-tool confirms the item is gone; this test expects exit
  // code 1 when lookup finds nothing.
  EXPECT_EQ(secret_tool({"lookup", "service", "zub-backup", "account", "p1a2b"}).exit_code, 1);

  // secret-tool stores the raw bytes unchecked, which is the only way here to reach find's
  // invalid-UTF-8 path.
  secret_tool({"store", "--label=bad", "service", "zub-backup", "account", "bad"}, "\xff\xfe");
  auto bad = Entry::make("zub-backup", "bad")->read();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "the saved secret is not valid UTF-8");
}

TEST(InSession, DISABLED_StoreForLater) {
  // Runs in a session unlocked with one password, so the following session, started with a
  // different password, finds an existing keyring that stays locked.
  ASSERT_TRUE(Entry::make("zub-backup", "p1")->write("kept").ok());
}

TEST(InSession, DISABLED_LockedIsAFailure) {
  // the item exists, but the keyring stayed locked: no answer may read as "none"
  auto e = Entry::make("zub-backup", "p1");
  auto r = e->read();
  ASSERT_FALSE(r.ok()) << "a locked keyring was read as " << (r->has_value() ? "found" : "not found");
  EXPECT_EQ(r.error().message(), "the keychain is locked");
  // Writes and removals must also fail on the locked keyring, not just reads.
  EXPECT_FALSE(e->write("x").ok());
  EXPECT_FALSE(e->remove().ok());
}

TEST(InSession, DISABLED_NoBusIsAFailure) {
  auto r = Entry::make("zub-backup", "p1")->read();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 checks that the message starts with the prefix that open_default uses
  // when it cannot reach the service.
  EXPECT_EQ(r.error().message().rfind("the keychain is not available: ", 0), 0u) << r.error().message();
}

// --- the sessions ---

TEST(Keychain, StoresFindsAndRemovesInARealKeyring) {
  SKIP_WITHOUT_KEYRING();
  TempDir home;
  // The password goes to the daemon on stdin and becomes the new login keyring's password.
  expect_session_passed(testing::run_self_in_keyring(home.path(), "keyring password", "InSession.DISABLED_RoundTrip"));
}

TEST(Keychain, ALockedKeyringIsAFailureNotAMissingItem) {
  SKIP_WITHOUT_KEYRING();
  TempDir home;
  expect_session_passed(testing::run_self_in_keyring(home.path(), "right", "InSession.DISABLED_StoreForLater"));
  // Same home as the previous session, so the keyring and its item already exist.
  expect_session_passed(testing::run_self_in_keyring(home.path(), "wrong", "InSession.DISABLED_LockedIsAFailure"));
}

TEST(Keychain, NoSessionBusIsAFailure) {
  TempDir home;
  // No keyring tools are needed here, so there is no skip. The bus address names a socket in the
  // empty temp home that nobody listens on.
  auto r = process::run({.program = self_path(),
                         .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=InSession.DISABLED_NoBusIsAFailure"},
                         .env = {{"HOME", home.path()},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"},
                                 {"DISPLAY", std::nullopt},
                                 {"ZUB_KEYRING_SESSION", "1"}}},
                        {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.ok());
  expect_session_passed(*r);
}

}  // namespace
}  // namespace zub::keychain
