/*
 * Tests the plan store and the per-plan history against a temporary data folder that ZUB_APP_DIR
 * points to. The fixture sets that variable for every test that uses it, so each call reads and
 * writes only that folder; the AppDir test sets its variables itself. The checks cover folder
 * choice, the exact pretty form of plans.json and its round trip, the old file surviving a failed
 * save, no lost updates across threads, and history reading. That reading skips bad lines, cuts to
 * a limit, returns the newest first, refuses unsafe ids and copes with a file where the history
 * folder should be.
 */
#include "plans/store.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "plans/history.h"
#include "plans/records_json.h"
#include "util/process/testing.h"

namespace plans {
namespace {

using zub::process::testing::read_text;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;
using zub::process::testing::write_text;

// Every field is set except keep and paused, so these keep their defaults (5/7/4/12 and false, as
// the expected text shows); the quotes in the name test string escaping.
Plan sample(std::string id = "p1a2b") {
  Plan p;
  p.id = std::move(id);
  p.name = "Docs \"&\" more";
  p.source = "/home/u/Docs";
  p.repository = "/mnt/backup";
  p.schedule = Daily{"07:30"};
  p.created = 1700000000;
  return p;
}

class Store : public ::testing::Test {
 protected:
  TempDir dir;
  // dir is declared first, so its path exists by the time env points ZUB_APP_DIR at it.
  ScopedEnv env{"ZUB_APP_DIR", dir.path()};
};

TEST(AppDir, FollowsTheEnvironment) {
  {
    // The tilde stays as written: app_dir does no shell expansion.
    ScopedEnv a("ZUB_APP_DIR", std::string("~/not/expanded"));
    EXPECT_EQ(app_dir(), "~/not/expanded");
  }
  {
    // An empty value is still a value, and it makes the data folder the working folder (see
    // EmptyAppDirIsTheWorkingFolder).
    ScopedEnv a("ZUB_APP_DIR", std::string(""));
    EXPECT_EQ(app_dir(), "");
  }
  // nullopt removes the variable, so the home-folder branch is taken.
  ScopedEnv a("ZUB_APP_DIR", std::nullopt);
  {
    ScopedEnv h("HOME", std::string("/home/someone"));
    EXPECT_EQ(app_dir(), "/home/someone/Library/Application Support/zub-backup");
  }
  // An empty HOME is ignored, so this part needs a real account entry for the user running the
  // test.
  ScopedEnv h("HOME", std::string(""));
  const std::string account_home = home_folder();
  EXPECT_FALSE(account_home.empty());
  EXPECT_EQ(app_dir(), account_home + "/Library/Application Support/zub-backup");
}

TEST_F(Store, MissingFileIsAnEmptyListEmptyFileIsAnError) {
  auto none = load_plans();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  write_text(dir / "plans.json", "");
  auto empty = load_plans();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");
  write_text(dir / "plans.json", "[]");
  EXPECT_TRUE(load_plans()->empty());
}

TEST_F(Store, SavesExactlyThePrettyForm) {
  // An empty list is written as "[]" with no line feed.
  ASSERT_TRUE(save_plans({}).ok());
  EXPECT_EQ(read_text(dir / "plans.json"), "[]");

  Plan hourly = sample("p2");
  hourly.schedule = EveryHours{6};
  hourly.paused = true;
  hourly.keep = {1, 2, 3, 4};
  // A negative creation time must survive the round trip.
  hourly.created = -5;
  Plan manual = sample("p3");
  manual.schedule = Manual{};
  manual.source = "/tab\there/\x01/é";
  ASSERT_TRUE(save_plans({sample(), hourly, manual}).ok());
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"p1a2b\",\n"
      "    \"name\": \"Docs \\\"&\\\" more\",\n"
      "    \"source\": \"/home/u/Docs\",\n"
      "    \"repository\": \"/mnt/backup\",\n"
      "    \"schedule\": {\n"
      "      \"kind\": \"daily\",\n"
      "      \"at\": \"07:30\"\n"
      "    },\n"
      "    \"keep\": {\n"
      "      \"last\": 5,\n"
      "      \"daily\": 7,\n"
      "      \"weekly\": 4,\n"
      "      \"monthly\": 12\n"
      "    },\n"
      "    \"paused\": false,\n"
      "    \"created\": 1700000000\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"p2\",\n"
      "    \"name\": \"Docs \\\"&\\\" more\",\n"
      "    \"source\": \"/home/u/Docs\",\n"
      "    \"repository\": \"/mnt/backup\",\n"
      "    \"schedule\": {\n"
      "      \"kind\": \"every_hours\",\n"
      "      \"hours\": 6\n"
      "    },\n"
      "    \"keep\": {\n"
      "      \"last\": 1,\n"
      "      \"daily\": 2,\n"
      "      \"weekly\": 3,\n"
      "      \"monthly\": 4\n"
      "    },\n"
      "    \"paused\": true,\n"
      "    \"created\": -5\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"p3\",\n"
      "    \"name\": \"Docs \\\"&\\\" more\",\n"
      "    \"source\": \"/tab\\there/\\u0001/é\",\n"
      "    \"repository\": \"/mnt/backup\",\n"
      "    \"schedule\": {\n"
      "      \"kind\": \"manual\"\n"
      "    },\n"
      "    \"keep\": {\n"
      "      \"last\": 5,\n"
      "      \"daily\": 7,\n"
      "      \"weekly\": 4,\n"
      "      \"monthly\": 12\n"
      "    },\n"
      "    \"paused\": false,\n"
      "    \"created\": 1700000000\n"
      "  }\n"
      "]";
  EXPECT_EQ(read_text(dir / "plans.json"), expected);
  // The temporary file is gone because the rename moved it into place.
  EXPECT_FALSE(zub::process::testing::exists(dir / "plans.json.tmp"));
  auto back = load_plans();
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Parsing the written text gives back equal plans, defaults and escapes included.
  EXPECT_EQ(*back, (std::vector<Plan>{sample(), hourly, manual}));
  // The compact form has the same members in the same order, with no white space.
  EXPECT_EQ(compact_json(hourly),
            "{\"id\":\"p2\",\"name\":\"Docs \\\"&\\\" more\",\"source\":\"/home/u/Docs\",\"repository\":\"/mnt/backup\","
            "\"schedule\":{\"kind\":\"every_hours\",\"hours\":6},\"keep\":{\"last\":1,\"daily\":2,\"weekly\":3,"
            "\"monthly\":4},\"paused\":true,\"created\":-5}");
}

TEST_F(Store, UnknownMembersAreGoneAfterTheNextSave) {
  // Unknown members are accepted at both the plan and the schedule level; the missing keep and
  // paused take their defaults.
  write_text(dir / "plans.json",
             "[{\"id\":\"p1\",\"x\":1,\"name\":\"n\",\"source\":\"/s\",\"repository\":\"/r\","
             "\"schedule\":{\"kind\":\"manual\",\"y\":2},\"created\":3}]");
  // A change that does nothing still rewrites the file, which drops the unknown members and writes
  // out the defaults.
  ASSERT_TRUE(modify_plans([](std::vector<Plan>&) { return zub::ok(); }).ok());
  const std::string text = read_text(dir / "plans.json");
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_EQ(text.find("\"y\""), std::string::npos);
  EXPECT_NE(text.find("\"monthly\": 12"), std::string::npos);  // the default keep is written
  EXPECT_NE(text.find("\"paused\": false"), std::string::npos);
}

TEST_F(Store, FindPlanTakesTheFirstAndNamesAMissingId) {
  Plan second = sample();
  second.name = "second";
  // Both plans share an id, so find_plan must return the first one.
  ASSERT_TRUE(save_plans({sample(), second}).ok());
  auto p = find_plan("p1a2b");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, sample().name);
  auto none = find_plan("p404");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no backup plan p404");
}

TEST_F(Store, AFailedSaveLeavesTheOldList) {
  ASSERT_TRUE(save_plans({sample()}).ok());
  const std::string before = read_text(dir / "plans.json");
  // A folder named plans.json.tmp makes the open in save_plans fail with EISDIR before any rename.
  ASSERT_EQ(::mkdir((dir / "plans.json.tmp").c_str(), 0700), 0);
  auto r = save_plans({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  // plans.json is unchanged byte for byte.
  EXPECT_EQ(read_text(dir / "plans.json"), before);

  // Here a parent of the data folder is a regular file, so create_dirs stops with ENOTDIR.
  ScopedEnv file_dir("ZUB_APP_DIR", dir / "plans.json/sub");
  auto not_dir = save_plans({});
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "Not a directory (os error 20)");
}

TEST_F(Store, ConcurrentChangesAreNeverLost) {
  // eight threads add plans while others rename them; every change survives
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = modify_plans([&](std::vector<Plan>& list) {
          list.push_back(sample("p" + std::to_string(t) + "x" + std::to_string(i)));
          if (!list.empty()) list.front().name += "+";
          return zub::ok();
        });
        ASSERT_TRUE(r.ok()) << r.error().message();
        // This load runs outside the lock while other threads save; replacement by rename means it
        // never sees a half-written file.
        ASSERT_TRUE(load_plans().ok());  // a reader always sees a whole list
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = load_plans();
  ASSERT_TRUE(list.ok());
  // 8 threads × 12 changes = 96 plans.
  EXPECT_EQ(list->size(), static_cast<std::size_t>(kThreads * kEach));
  // The front plan is the very first one added, and each of the 96 changes appended one '+' to it,
  // so its name ends with 96 of them.
  EXPECT_EQ(list->front().name, sample().name + std::string(kThreads * kEach, '+'));
}

// ---- history ----

RunRecord record(std::int64_t started, Outcome o = Outcome::ok) {
  // finished is one second after started and the message contains started, so records built from
  // different times compare unequal.
  RunRecord r;
  r.started = started;
  r.finished = started + 1;
  r.trigger = "manual";
  r.outcome = o;
  r.message = "m" + std::to_string(started);
  return r;
}

TEST_F(Store, HistoryReadsNewestFirstWithinTheLimit) {
  // Lines are appended oldest first; read_history returns them newest first and cut to the limit.
  for (int i = 1; i <= 3; ++i) append_history("p1", record(i));
  auto two = read_history("p1", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].started, 3);
  EXPECT_EQ(two[1].started, 2);
  auto all = read_history("p1", 50);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], record(1));
  // Each record is one compact JSON line ending in a line feed.
  EXPECT_EQ(read_text(dir / "history/p1.jsonl"),
            compact_json(record(1)) + "\n" + compact_json(record(2)) + "\n" + compact_json(record(3)) + "\n");
  // A plan with no history file gives an empty list, not an error.
  EXPECT_TRUE(read_history("never-ran", 50).empty());
}

TEST_F(Store, HistorySkipsBadLinesAndRefusesInvalidUtf8) {
  ASSERT_EQ(::mkdir((dir / "history").c_str(), 0700), 0);
  const std::string a = compact_json(record(1)), b = compact_json(record(2)), c = compact_json(record(3));
  std::string unknown = compact_json(record(9));
  // An outcome the reader does not know makes the line unreadable, so it is skipped.
  unknown.replace(unknown.find("\"ok\""), 4, "\"great\"");
  std::string no_message = compact_json(record(8));
  // The 14 characters of "message":"m8" are replaced, which renames the required key, so this line
  // is skipped too.
  no_message.replace(no_message.find("\"message\""), 14, "\"massage\":\"m8\"");
  // CRLF and LF endings, a blank line, a line of blanks, a damaged line and a last line with no
  // line feed: only the three good records remain.
  write_text(dir / "history/p1.jsonl",
             a + "\r\n\n{damaged\n" + unknown + "\n" + b + "\r\n" + no_message + "\n   \n" + c);  // no final LF
  auto got = read_history("p1", 50);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], record(3));
  EXPECT_EQ(got[1], record(2));
  EXPECT_EQ(got[2], record(1));

  // One invalid UTF-8 byte makes the whole file give nothing, not just that line.
  write_text(dir / "history/p2.jsonl", a + "\n" + b + "\n" + std::string(1, '\xff') + "\n" + c + "\n");
  EXPECT_TRUE(read_history("p2", 50).empty());
  // Valid multi-byte UTF-8 is accepted; the second line lacks the required members, so only the
  // first record is read.
  write_text(dir / "history/p3.jsonl", a + "\n{\"message\":\"caf\xc3\xa9\"}\n");
  EXPECT_EQ(read_history("p3", 50).size(), 1u);  // UTF-8 is fine
}

TEST_F(Store, HistoryFolderThatIsAFileLosesOnlyTheLine) {
  // A regular file where the history folder should be: the append cannot create history/p1.jsonl,
  // the file keeps its text and reading finds nothing.
  write_text(dir / "history", "not a folder");
  append_history("p1", record(1));
  EXPECT_EQ(read_text(dir / "history"), "not a folder");
  EXPECT_TRUE(read_history("p1", 50).empty());
}

TEST_F(Store, UnsafeIdsHaveNoHistory) {
  ASSERT_EQ(::mkdir((dir / "history").c_str(), 0700), 0);
  // victim.jsonl sits one level above history/, where "../victim" would lead.
  write_text(dir / "victim.jsonl", "keep me");
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../victim", "a/b", "a\\b", std::string("a\0b", 3)}) {
    // No path is formed for any unsafe id, so neither append nor read touches the disk.
    EXPECT_FALSE(history_path(id)) << id;
    append_history(id, record(1));
    EXPECT_TRUE(read_history(id, 50).empty());
  }
  EXPECT_EQ(read_text(dir / "victim.jsonl"), "keep me");
  EXPECT_TRUE(is_safe_plan_id("p1a2b"));
  // Three dots are an ordinary name and are allowed.
  EXPECT_TRUE(is_safe_plan_id("..."));
}

TEST_F(Store, EmptyAppDirIsTheWorkingFolder) {
  TempDir cwd;
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  // chdir changes the working folder of the whole process; it is set back before the checks, which
  // use absolute paths.
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  {
    ScopedEnv empty("ZUB_APP_DIR", std::string(""));
    EXPECT_TRUE(save_plans({sample()}).ok());
    append_history("p1", record(1));
  }
  EXPECT_EQ(::chdir(old), 0);
  EXPECT_TRUE(zub::process::testing::exists(cwd / "plans.json"));
  EXPECT_TRUE(zub::process::testing::exists(cwd / "history/p1.jsonl"));
}

}  // namespace
}  // namespace plans
