// Plan runs, creation and restore with the real zub on real folders. Skipped,
// with zub's own words, while its backup commands are not built.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "engine/real_zub.h"
#include "engine/sidecar.h"
#include "lib/create_plan.h"
#include "lib/run_plan.h"
#include "lib/testing.h"
#include "util/process/child.h"

namespace lib {
namespace {

using namespace lib::testing;
using plans::Outcome;

// One password for the repository init, the plan's keychain entry and every listing, so all of
// them open the same repository.
const std::string kPassword = "real run password";

class RealRuns : public ::testing::Test, public AppWorld {
 protected:
  // real_bin is constructed after the AppWorld base, so ZUB_BIN names the real zub while each test
  // body runs.
  RealRuns() : real_bin("ZUB_BIN", engine::testing::real_zub()) {}

  // A repository made by zub itself and a plan on a copy of Debian's docs.
  plans::Plan make_plan(plans::Keep keep = {1, 0, 0, 0}) {
    // The default keep {1, 0, 0, 0} keeps only the last snapshot. EXPECT is used rather than
    // ASSERT because gtest's ASSERT macros only work in functions returning void.
    const std::string repo = work / "repo";
    auto init = engine::run_zub({"init", repo, "--json"}, kPassword);
    EXPECT_TRUE(init.ok() && init->code == 0) << (init.ok() ? init->err : init.error().message());
    const std::string src = work / "src";
    // A private copy, so a test may add files or change permissions in the source.
    auto cp = zub::process::run({.program = "cp", .args = {"-r", "/usr/share/doc/coreutils", src}});
    EXPECT_TRUE(cp.ok() && cp->exit_code == 0);
    plans::Plan p = sample_plan();
    p.source = src;
    p.repository = repo;
    p.keep = keep;
    add_plan(p, kPassword);
    return p;
  }
  std::size_t snapshot_count(const plans::Plan& p) {
    auto l = engine::list_snapshots(p.repository, kPassword);
    EXPECT_TRUE(l.ok());
    // A failed listing counts as 0 snapshots once the EXPECT has recorded the failure.
    return l.ok() ? l->value["snapshots"].size() : 0;
  }

  TempDir work;
  ScopedEnv real_bin;
};

TEST_F(RealRuns, SavedThenRetentionKeepsOne) {
  REQUIRE_BACKUP_COMMANDS("init", "run", "forget", "list");
  const plans::Plan p = make_plan();
  const auto first = run_plan(p, "manual");
  EXPECT_EQ(first.outcome, Outcome::ok) << first.message;
  // Snapshot numbers start at 1 in a fresh repository, and the second run gets 2.
  EXPECT_EQ(first.snapshot_seq, 1u);
  EXPECT_GT(first.files, 0u);
  const auto second = run_plan(p, "manual");
  EXPECT_EQ(second.outcome, Outcome::ok) << second.message;
  EXPECT_EQ(second.snapshot_seq, 2u);
  EXPECT_EQ(snapshot_count(p), 1u);  // the retention step ran with --keep-last 1
}

TEST_F(RealRuns, UnreadableFileIsAWarningAndRetentionStillRuns) {
  REQUIRE_BACKUP_COMMANDS("init", "run", "forget", "list");
  // Root is needed for chown and for setpriv to switch to uid 65534.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run zub as another user (setpriv)";
  const plans::Plan p = make_plan();
  zub::process::testing::write_text(p.source + "/secret.txt", "unreadable\n");
  const std::string nobody_home = work / "nobody";
  ::mkdir(nobody_home.c_str(), 0700);
  // The whole work tree goes to uid and gid 65534, so that user can write the repository and read
  // the source.
  auto chown = zub::process::run({.program = "chown", .args = {"-R", "65534:65534", work.path()}});
  ASSERT_TRUE(chown.ok() && chown->exit_code == 0);
  // Mode 0 leaves secret.txt unreadable to uid 65534, while root could still read it; hence zub
  // runs through the wrapper below.
  ASSERT_EQ(::chmod((p.source + "/secret.txt").c_str(), 0), 0);
  // zub as nobody, who cannot read the file
  const std::string wrapper = work / "zub-as-nobody";
  // The wrapper gives zub nobody's home, drops to uid and gid 65534 with no supplementary groups
  // and passes every argument through.
  zub::process::testing::write_text(wrapper, "#!/bin/sh\nHOME='" + nobody_home +
                                                 "' exec setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                                 engine::testing::real_zub() + "' \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  ScopedEnv bin("ZUB_BIN", wrapper);
  run_plan(p, "manual");
  const auto r = run_plan(p, "manual");
  EXPECT_EQ(r.outcome, Outcome::warning) << r.message;
  EXPECT_EQ(r.message, "1 file(s) could not be read and are not in this snapshot");
  EXPECT_EQ(r.skipped_files, 1u);
  // Two runs but one snapshot: retention still ran after the warning.
  EXPECT_EQ(snapshot_count(p), 1u);
}

TEST_F(RealRuns, HeldLockIsSkippedWithTheLockText) {
  REQUIRE_BACKUP_COMMANDS("init", "run");
  const plans::Plan p = make_plan();
  ::mkdir((p.repository + "/locks").c_str(), 0700);
  // A hand-made writer lock; run_plan's message quotes the file's line and the repository path,
  // and the outcome is skipped.
  zub::process::testing::write_text(p.repository + "/locks/writer", "pid 4242 since 1700000000\n");
  const auto r = run_plan(p, "schedule");
  EXPECT_EQ(r.outcome, Outcome::skipped);
  EXPECT_EQ(r.message,
            "another backup is writing to this repository (pid 4242 since 1700000000), or one was interrupted: if none "
            "is running, delete locks/writer in " + p.repository);
}

TEST_F(RealRuns, WrongPasswordFails) {
  REQUIRE_BACKUP_COMMANDS("init", "run");
  const plans::Plan p = make_plan();
  // Overwrites the plan's keychain entry, so zub receives a password that does not open the
  // repository.
  ASSERT_TRUE(engine::plan_entry(p.id)->write("not the password").ok());
  const auto r = run_plan(p, "manual");
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.message, "wrong password or recovery key (or not the key for this repository)");
}

// A new place gets a recovery key, and joining it as existing gets none. A wrong password, or a
// non-empty place with existing false, fails and, per the counts at the end, adds neither a plan
// nor a keychain item.
TEST_F(RealRuns, CreateNewAndExistingWithTheRealArchiver) {
  REQUIRE_BACKUP_COMMANDS("init", "list");
  plans::NewPlan n;
  n.name = "docs";
  n.source = "/usr/share/doc/coreutils";
  n.repository = work / "repo";
  n.schedule = plans::EveryHours{4};
  n.password = kPassword;
  auto c = create_plan(n);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->recovery_key);
  EXPECT_FALSE(c->recovery_key->empty());
  EXPECT_EQ(keychain.get("zub-backup", c->plan.id), kPassword);
  // The listing of a fresh repository has kind "backup-list" and no snapshots.
  auto listing = snapshots(c->plan.id);
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  EXPECT_EQ(listing->value["kind"], "backup-list");
  EXPECT_TRUE(listing->value["snapshots"].empty());

  n.existing = true;
  n.password = "not the password";
  auto wrong = create_plan(n);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "wrong password or recovery key (or not the key for this repository)");
  n.password = kPassword;
  auto second = create_plan(n);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->recovery_key);
  n.existing = false;
  auto not_empty = create_plan(n);
  ASSERT_FALSE(not_empty.ok());
  EXPECT_NE(not_empty.error().message().find(" is not empty; a repository needs a new or empty place"), std::string::npos)
      << not_empty.error().message();
  EXPECT_EQ(plans::load_plans()->size(), 2u);
  EXPECT_EQ(keychain.size(), 2u);
}

// Round trip: create the plan, back up, restore snapshot "1" into a new folder and compare both
// trees.
TEST_F(RealRuns, CreateRunAndRestoreIntoANewFolder) {
  REQUIRE_BACKUP_COMMANDS("init", "run", "forget", "list", "restore");
  const std::string src = work / "src";
  auto cp = zub::process::run({.program = "cp", .args = {"-r", "/usr/share/doc/coreutils", src}});
  ASSERT_TRUE(cp.ok() && cp->exit_code == 0);
  plans::NewPlan n;
  n.name = "docs";
  n.source = src;
  n.repository = work / "repo";
  n.schedule = plans::Daily{"3:00"};
  n.password = kPassword;
  auto c = create_plan(n);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->recovery_key);
  EXPECT_FALSE(c->recovery_key->empty());
  EXPECT_EQ(run_plan(c->plan, "manual").outcome, Outcome::ok);

  const std::string dest = work / "restored";
  auto r = restore(c->plan.id, "1", dest);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(std::regex_match(*r, std::regex("restored [0-9]+ files from snapshot #1 in [0-9]+\\.[0-9]s, all verified")))
      << *r;
  // diff -r exits 0 only when the two trees are the same.
  auto diff = zub::process::run({.program = "diff", .args = {"-r", src, dest}});
  ASSERT_TRUE(diff.ok());
  EXPECT_EQ(diff->exit_code, 0) << diff->out;

  // the same place again: an existing repository needs its password
  n.existing = true;
  n.password = "not the password";
  auto wrong = create_plan(n);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "wrong password or recovery key (or not the key for this repository)");
  n.existing = false;
  n.password = kPassword;
  auto not_empty = create_plan(n);
  ASSERT_FALSE(not_empty.ok());
  EXPECT_NE(not_empty.error().message().find(" is not empty; a repository needs a new or empty place"), std::string::npos);
  // Only the first creation added a plan.
  EXPECT_EQ(plans::load_plans()->size(), 1u);
}

}  // namespace
}  // namespace lib
