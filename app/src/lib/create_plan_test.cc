/*
 * Tests plan creation, snapshot listing and restore against a fake archiver, a test keychain and a
 * private home and application folder supplied by AppWorld. Each test checks both the answer and
 * what was left behind: the archiver calls and their standard input, keychain items, plans.json
 * and the launchd plist. Failure cases check that nothing is written, and refusal cases that the
 * archiver never ran.
 */
#include "lib/create_plan.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/testing.h"
#include "plans/records_json.h"
#include "util/platform.h"

namespace lib {
namespace {

using namespace lib::testing;
using zub::process::testing::exists;
using zub::process::testing::read_text;

// The padded name checks trimming, and existing set to false makes create_plan run init.
plans::NewPlan new_plan() {
  plans::NewPlan n;
  n.name = "  Photos  ";
  n.source = "/home/u/Photos";
  n.repository = "/mnt/repo";
  n.schedule = plans::Daily{"7:05"};
  n.password = "correct horse";
  n.existing = false;
  return n;
}

// A sorted init answer with a recovery key, in the shape the real zub prints.
const std::string kInit = "{\"kind\":\"backup-init\",\"recovery_key\":\"RK-1234\",\"repository\":\"/mnt/repo\"}\n";

class Create : public ::testing::Test, public AppWorld {};

// Expects one init call with the password on stdin, the password in the keychain under the plan
// id, the plan listed and its plist installed, and plans.json without the password.
TEST_F(Create, NewRepositoryMakesKeyItemPlanAndSchedule) {
  zub.add({.match = {"backup", "init"}, .out = kInit});
  auto c = create_plan(new_plan());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->recovery_key, "RK-1234");
  EXPECT_FALSE(c->schedule_warning);
  const plans::Plan& p = c->plan;
  EXPECT_EQ(p.id.substr(0, 1), "p");
  EXPECT_EQ(p.id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_EQ(p.name, "Photos");
  EXPECT_EQ(p.keep, plans::Keep{});
  EXPECT_FALSE(p.paused);
  EXPECT_GT(p.created, 1700000000);
  EXPECT_EQ(zub.calls().at(0).args(),
            (std::vector<std::string>{"backup", "init", "/mnt/repo", "--json", "--password-stdin"}));
  EXPECT_EQ(zub.calls().at(0).input, "correct horse\n");
  EXPECT_EQ(keychain.get("zub-backup", p.id), "correct horse");
  EXPECT_EQ(*plans::load_plans(), std::vector<plans::Plan>{p});
  EXPECT_TRUE(exists(home / ("Library/LaunchAgents/com.velmora.zub-backup." + p.id + ".plist")));
  EXPECT_EQ(compact_json(*c), "{\"plan\":" + plans::compact_json(p) + ",\"recovery_key\":\"RK-1234\",\"schedule_warning\":null}");
  EXPECT_EQ(read_text(app / "plans.json").find("correct horse"), std::string::npos);
}

// A name of one space trims to empty, so the plan takes the source with its trailing space. The
// listing proves the password, and no recovery key is returned.
TEST_F(Create, ExistingRepositoryIsProvedByListing) {
  zub.add({.match = {"backup", "list"}, .out = "{\"kind\":\"backup-list\",\"snapshots\":[]}"});
  plans::NewPlan n = new_plan();
  n.existing = true;
  n.name = " ";
  n.source = "/home/u/a b ";
  n.keep = plans::Keep{1, 1, 1, 1};
  n.schedule = plans::Manual{};
  auto c = create_plan(n);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE(c->recovery_key);
  EXPECT_EQ(c->plan.name, "/home/u/a b ");  // the source exactly as received
  EXPECT_EQ(c->plan.keep, (plans::Keep{1, 1, 1, 1}));
  EXPECT_EQ(zub.calls().at(0).args(),
            (std::vector<std::string>{"backup", "list", "/mnt/repo", "--json", "--password-stdin"}));
  EXPECT_NE(compact_json(*c).find("\"recovery_key\":null"), std::string::npos);
}

// Each case uses its own fake through ZUB_BIN. In the "no JSON" case stdout does not parse, so the
// message is the last line of stderr even though it has no "error:".
TEST_F(Create, FailuresMakeNothing) {
  struct Case {
    const char* what;
    bool existing;
    Rule answer;
    std::string text;
  } cases[] = {
      {"wrong password", true,
       {.match = {"backup", "list"},
        .err = "error: wrong password or recovery key (or not the key for this repository)\n",
        .exit_code = 1},
       "wrong password or recovery key (or not the key for this repository)"},
      {"place not empty", false,
       {.match = {"backup", "init"},
        .err = "error: /mnt/repo is not empty; a repository needs a new or empty place\n",
        .exit_code = 1},
       "/mnt/repo is not empty; a repository needs a new or empty place"},
      {"no recovery key", false, {.match = {"backup", "init"}, .out = "{\"kind\":\"backup-init\"}"},
       "zub did not return a recovery key"},
      {"recovery key a number", false, {.match = {"backup", "init"}, .out = "{\"recovery_key\":5}"},
       "zub did not return a recovery key"},
      {"no JSON", false, {.match = {"backup", "init"}, .out = "hello", .err = "warning: odd\n"}, "warning: odd"},
  };
  for (const auto& c : cases) {
    FakeProgram fake;
    fake.add(c.answer);
    ScopedEnv bin("ZUB_BIN", fake.path());
    plans::NewPlan n = new_plan();
    n.existing = c.existing;
    auto r = create_plan(n);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
    // A failure before modify_plans leaves neither a keychain item nor plans.json.
    EXPECT_EQ(keychain.size(), 0u) << c.what;
    EXPECT_FALSE(exists(app / "plans.json")) << c.what;
  }
}

// The dash-led values show that option-like paths are refused as not absolute, and no case reaches
// the archiver.
TEST_F(Create, RefusalsBeforeTheArchiverStarts) {
  struct Case {
    std::string source, repository, password, text;
  } cases[] = {
      {"   ", "/r", "pw", "choose a folder to back up and a place for the backups"},
      {"/s", "\t", "pw", "choose a folder to back up and a place for the backups"},
      {"/s", "/r", "first\nsecond", "The password cannot contain a line break."},
      {"/s", "/r", "first\r", "The password cannot contain a line break."},
      {"-s", "/r", "pw", "the folder to back up must be an absolute path"},
      {"home/u", "/r", "pw", "the folder to back up must be an absolute path"},
      {"/s", "--prune", "pw", "the place for the backups must be an absolute folder path or an s3:// location"},
      {"/s", "repo", "pw", "the place for the backups must be an absolute folder path or an s3:// location"},
  };
  for (const auto& c : cases) {
    plans::NewPlan n = new_plan();
    n.source = c.source;
    n.repository = c.repository;
    n.password = c.password;
    auto r = create_plan(n);
    ASSERT_FALSE(r.ok()) << c.source << " " << c.repository;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(zub.calls().empty());
  // an S3 location is a place too
  zub.add({.match = {"backup", "init"}, .out = kInit});
  plans::NewPlan s3 = new_plan();
  s3.repository = "s3://bucket/prefix";
  EXPECT_TRUE(create_plan(s3).ok());
}

TEST_F(Create, ALaunchdRefusalIsAWarningNotAFailure) {
  // A fake launchctl placed first on PATH refuses bootstrap with exit 5 and bootout with exit 3.
  FakeProgram refusing("launchctl");
  refusing.add({.match = {"bootstrap"}, .err = "Bootstrap failed: 5: Input/output error\n", .exit_code = 5});
  refusing.add({.match = {"bootout"}, .exit_code = 3});
  ScopedEnv path("PATH", refusing.dir() + ":" + id.dir() + ":/usr/bin:/bin");
  zub.add({.match = {"backup", "init"}, .out = kInit});
  auto c = create_plan(new_plan());
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The refusal text is prefixed and returned as a warning, while the plan stays saved.
  EXPECT_EQ(c->schedule_warning, "launchd refused the schedule: Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(plans::load_plans()->size(), 1u);
}

// Every now() returns the same instant, so two creations get the same clock id.
struct FrozenClock : zub::platform::PlatformWrapper {
  struct timespec now() override { return {1700000000, 123456789}; }
};

TEST_F(Create, RepeatedClockIdsAreRaisedUntilUnique) {
  zub.add({.match = {"backup", "init"}, .out = kInit});
  FrozenClock clock;
  zub::platform::ScopedPlatform scope(clock);
  auto a = create_plan(new_plan());
  auto b = create_plan(new_plan());
  ASSERT_TRUE(a.ok() && b.ok());
  // The second id is the first raised by one, and created is the frozen second count.
  EXPECT_EQ(a->plan.id, "p9cfe3d85cd15");
  EXPECT_EQ(b->plan.id, "p9cfe3d85cd16");
  EXPECT_EQ(a->plan.created, 1700000000);
  EXPECT_EQ(keychain.size(), 2u);
}

// Eight creators and an updater modify plans.json at once while a reader loads it in a loop; a
// failed load counts as a torn read.
TEST_F(Create, ConcurrentCreatesAndUpdatesLoseNothing) {
  zub.add({.match = {"backup", "init"}, .out = kInit});
  add_plan(sample_plan("p0"));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      if (!plans::load_plans().ok()) ++torn;
    }
  });
  std::thread updater([&] {
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(plans::modify_plans([](std::vector<plans::Plan>& l) {
                    l.front().name += "+";
                    return zub::ok();
                  }).ok());
    }
  });
  std::vector<std::thread> creators;
  for (int t = 0; t < 8; ++t) {
    creators.emplace_back([&] { ASSERT_TRUE(create_plan(new_plan()).ok()); });
  }
  for (auto& c : creators) c.join();
  updater.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  const auto list = *plans::load_plans();
  ASSERT_EQ(list.size(), 9u);
  // All 30 updates to the first plan survive, the eight new plans get distinct ids, and each of
  // the nine plans has a keychain item.
  EXPECT_EQ(list.front().name, "Docs" + std::string(30, '+'));
  std::set<std::string> ids;
  for (const auto& p : list) ids.insert(p.id);
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(keychain.size(), 9u);
}

// Every test here starts with sample_plan() stored; the tests use it as plan p1a2b on /mnt/repo.
class Repository : public ::testing::Test, public AppWorld {
 protected:
  void SetUp() override { add_plan(sample_plan()); }
};

TEST_F(Repository, SnapshotsPassTheListingOnUnchanged) {
  const std::string listing =
      "{\"kind\":\"backup-list\",\"last_drill\":null,\"problems\":[],\"snapshots\":[],\"verified\":null}";
  // Surrounding line feeds are trimmed from text. An unknown plan and a removed keychain item both
  // fail before any run, so zub is called only once.
  zub.add({.match = {"backup", "list"}, .out = "\n" + listing + "\n"});
  auto s = snapshots("p1a2b");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->text, listing);
  EXPECT_EQ(snapshots("p404").error().message(), "no backup plan p404");
  ASSERT_TRUE(engine::plan_entry("p1a2b")->remove().ok());
  EXPECT_EQ(snapshots("p1a2b").error().message(), "the password for this plan is not saved on this computer");
  EXPECT_EQ(zub.calls().size(), 1u);
}

// The first case keeps the last restored line with its trailing spaces but not its CR. With no
// restored line the answer is "restored". A nonzero exit gives stderr's message even though stdout
// has a restored line.
TEST_F(Repository, RestoreAnswersTheLastRestoredLine) {
  struct Case {
    Rule answer;
    bool ok;
    std::string text;
  } cases[] = {
      {{.out = "restoring\nrestored 3 files from snapshot #2 in 0.1s, all verified  \r\nbye\n"}, true,
       "restored 3 files from snapshot #2 in 0.1s, all verified  "},
      {{.out = "nothing to say\n"}, true, "restored"},
      {{.out = "restored 3 files from snapshot #2 in 0.1s, 1 FAILED\n", .err = "error: 1 file failed its check\n",
        .exit_code = 1},
       false, "1 file failed its check"},
  };
  for (auto& c : cases) {
    FakeProgram fake;
    // cases is walked by reference so the match can be filled in before the rule is added.
    c.answer.match = {"backup", "restore"};
    fake.add(c.answer);
    ScopedEnv bin("ZUB_BIN", fake.path());
    auto r = restore("p1a2b", "2", "/tmp/restore here");
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.text);
    EXPECT_EQ(fake.calls().at(0).args(), (std::vector<std::string>{"backup", "restore", "/mnt/repo", "2",
                                                                   "/tmp/restore here", "--password-stdin"}));
  }
}

// None of the refused cases may start zub. Afterwards "latest" and the mixed-case hex "3fA9" are
// accepted.
TEST_F(Repository, RestoreRefusesArgumentsThatWouldBeOptions) {
  struct Case {
    std::string snapshot, dest, text;
  } cases[] = {
      {"--read-data", "/d", "the snapshot must be \"latest\", a number or a snapshot id"},
      {"", "/d", "the snapshot must be \"latest\", a number or a snapshot id"},
      {"2 3", "/d", "the snapshot must be \"latest\", a number or a snapshot id"},
      {"2", "-d", "the folder to restore into must be an absolute path"},
      {"latest", "relative", "the folder to restore into must be an absolute path"},
  };
  for (const auto& c : cases) EXPECT_EQ(restore("p1a2b", c.snapshot, c.dest).error().message(), c.text);
  EXPECT_TRUE(zub.calls().empty());
  zub.add({.match = {"backup", "restore"}, .out = "restored\n"});
  EXPECT_TRUE(restore("p1a2b", "latest", "/d").ok());
  EXPECT_TRUE(restore("p1a2b", "3fA9", "/d").ok());
}

}  // namespace
}  // namespace lib
