/*
 * Tests the launchd scheduling functions in two groups. The first checks the pure formatting
 * functions against tables: the interval, the parsing of `at`, XML escaping and the property list
 * text. The second drives install_schedule and remove_schedule with HOME pointed at a temporary
 * folder and recording fakes of `id` and `launchctl` first on PATH. Those tests compare each
 * recorded argument list and the file written, and one reads the file back with Python's plistlib.
 * Another copies this test program into a folder whose name needs escaping and runs a disabled
 * test inside the copy, so the program path in the list is the copy's.
 */
#include "schedule/launchd.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/process/child.h"
#include "util/process/testing.h"

namespace schedule {
namespace {

using zub::process::testing::Call;
using zub::process::testing::FakeProgram;
using zub::process::testing::read_text;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;

// The path of the running test program, which install_schedule writes as the first program
// argument; a failed readlink gives an empty string instead of a negative length.
std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Only id, schedule and paused are set; every other Plan field keeps its default.
plans::Plan plan(std::string id, plans::Schedule s, bool paused = false) {
  plans::Plan p;
  p.id = std::move(id);
  p.schedule = std::move(s);
  p.paused = paused;
  return p;
}

// A home folder and recording fakes of `id` and `launchctl` first on the path.
class Launchd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The uid comes padded with spaces and a newline, so current_uid's trimming is exercised and
    // the domain reads "gui/501".
    id_.add({.out = "  501\n"});
    // Bootout answers as launchctl does when no job is loaded (exit 3), and every install still
    // succeeds, so that refusal must not stop the install.
    launchctl_.add({.match = {"bootout"}, .err = "Boot-out failed: 3: No such process\n", .exit_code = 3});
    launchctl_.add({.match = {"bootstrap"}});
  }
  // Only the arguments of each launchctl run, in the order they were made.
  std::vector<std::vector<std::string>> launchctl_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const Call& c : launchctl_.calls()) out.push_back(c.args());
    return out;
  }
  // Where plist_path puts the list of plan "p1a2b" under the temporary home.
  std::string plist() const { return home / "Library/LaunchAgents/com.velmora.zub-backup.p1a2b.plist"; }

  TempDir home;
  FakeProgram id_{"id"}, launchctl_{"launchctl"};
  ScopedEnv home_env{"HOME", home.path()};
  // Members are built in declaration order, so both fakes exist before their folders go into PATH;
  // the old PATH stays behind them for every other tool.
  ScopedEnv path_env{"PATH", launchctl_.dir() + ":" + id_.dir() + ":" + std::getenv("PATH")};
};

TEST(Schedule, IntervalAndTimeTables) {
  // 0 hours is taken as one hour (3600 s), and 500 is capped at 168 hours, 168 × 3600 = 604800.
  const std::pair<std::uint32_t, std::uint32_t> hours[] = {{0, 3600}, {1, 3600}, {168, 604800}, {500, 604800}};
  for (const auto& [h, s] : hours) EXPECT_EQ(interval_seconds(h), s) << h;
  struct At {
    const char* at;
    std::uint32_t hour, minute;
  } ats[] = {{"23:59", 23, 59}, {"24:00", 23, 0}, {"08:5", 8, 5},      {"8", 8, 0},     {"", 0, 0},
             {"x:30", 0, 30},   {"99999999999:10", 0, 10}, {" 7 : 05 ", 7, 5}, {"25:90", 23, 59}, {"-1:30", 0, 30},
             {"+7:+5", 7, 5},   {"7:05:99", 7, 5},  {"ab", 0, 0},       {"7:", 7, 0}};
  // Hours above 23 and minutes above 59 are capped, an overflowing, negative or non-numeric part
  // gives 0, spaces and "+" are accepted, and a third part is ignored.
  for (const auto& a : ats) EXPECT_EQ(parse_at(a.at), std::make_pair(a.hour, a.minute)) << a.at;
  // Only the apostrophe passes through unchanged.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
}

TEST(Schedule, PropertyListLines) {
  // EveryHours{6} gives StartInterval 6 × 3600 = 21600.
  EXPECT_EQ(plist_text("p1a2b", "/Apps/zub-backup-app", plans::EveryHours{6}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.velmora.zub-backup.p1a2b</string>\n"
            "  <key>ProgramArguments</key><array><string>/Apps/zub-backup-app</string><string>--run-plan</string>"
            "<string>p1a2b</string></array>\n"
            "  <key>StartInterval</key><integer>21600</integer>\n"
            "  <key>ProcessType</key><string>Background</string>\n"
            "</dict>\n"
            "</plist>\n");
  // The id "p&<" checks that the label is escaped; "7:05" gives Hour 7 and Minute 5 with no
  // leading zero.
  const std::string daily = plist_text("p&<", "/a", plans::Daily{"7:05"});
  EXPECT_NE(daily.find("  <key>StartCalendarInterval</key><dict><key>Hour</key><integer>7</integer><key>Minute</key>"
                       "<integer>5</integer></dict>\n"),
            std::string::npos);
  EXPECT_NE(daily.find("<string>com.velmora.zub-backup.p&amp;&lt;</string>"), std::string::npos);
}

TEST_F(Launchd, InstallUnloadsThenBootstrapsAndPlistlibReadsTheFile) {
  ASSERT_TRUE(install_schedule(plan("p1a2b", plans::Daily{"23:59"})).ok());
  // Installing the same plan twice unloads first each time, and the second list replaces the first
  // file.
  ASSERT_TRUE(install_schedule(plan("p1a2b", plans::EveryHours{2})).ok());
  const std::vector<std::vector<std::string>> expected = {
      {"bootout", "gui/501/com.velmora.zub-backup.p1a2b"},
      {"bootstrap", "gui/501", plist()},
      {"bootout", "gui/501/com.velmora.zub-backup.p1a2b"},
      {"bootstrap", "gui/501", plist()},
  };
  EXPECT_EQ(launchctl_calls(), expected);
  EXPECT_EQ(id_.calls().size(), 4u);  // before each launchctl run
  EXPECT_EQ(id_.calls()[0].args(), (std::vector<std::string>{"-u"}));
  // The file names the running program itself, since install_schedule writes the program's own
  // path.
  EXPECT_EQ(read_text(plist()), plist_text("p1a2b", self_exe(), plans::EveryHours{2}));

  // Python's plistlib loading the file and printing it as sorted JSON shows the text is a
  // well-formed property list; 2 hours reads back as 7200.
  auto py = zub::process::run(
      {.program = "/usr/bin/python3",
       .args = {"-c", "import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1],'rb')),sort_keys=True))",
                plist()}});
  ASSERT_TRUE(py.ok());
  EXPECT_EQ(py->out, "{\"Label\": \"com.velmora.zub-backup.p1a2b\", \"ProcessType\": \"Background\", "
                     "\"ProgramArguments\": [\"" + self_exe() + "\", \"--run-plan\", \"p1a2b\"], "
                     "\"StartInterval\": 7200}\n")
      << py->err;
}

TEST_F(Launchd, PausedAndManualPlansLoseTheirJob) {
  ASSERT_TRUE(install_schedule(plan("p1a2b", plans::Daily{"8:00"})).ok());
  ASSERT_TRUE(zub::process::testing::exists(plist()));
  ASSERT_TRUE(install_schedule(plan("p1a2b", plans::Daily{"8:00"}, true)).ok());
  EXPECT_FALSE(zub::process::testing::exists(plist()));
  ASSERT_TRUE(install_schedule(plan("p1a2b", plans::Manual{})).ok());  // nothing to delete: fine
  ASSERT_TRUE(remove_schedule("p1a2b").ok());
  const auto calls = launchctl_calls();
  // The first install makes calls 0 and 1 (bootout, bootstrap); pausing, the manual plan and
  // remove_schedule then make one bootout each.
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(calls[i], (std::vector<std::string>{"bootout", "gui/501/com.velmora.zub-backup.p1a2b"})) << i;
  }
}

TEST_F(Launchd, ARefusalCarriesLaunchctlsTrimmedText) {
  FakeProgram refusing("launchctl");
  // Its own launchctl replaces the fixture's on PATH: bootstrap fails with exit 5 and two trailing
  // newlines, which the error message must drop.
  refusing.add({.match = {"bootstrap"}, .err = "Bootstrap failed: 5: Input/output error\n\n", .exit_code = 5});
  refusing.add({.match = {"bootout"}, .exit_code = 3});
  ScopedEnv path("PATH", refusing.dir() + ":" + id_.dir() + ":/usr/bin:/bin");
  auto r = install_schedule(plan("p1a2b", plans::Daily{"8:00"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "launchd refused the schedule: Bootstrap failed: 5: Input/output error");
  EXPECT_TRUE(zub::process::testing::exists(plist()));  // the file stays, without a loaded job
}

TEST_F(Launchd, UnsafeIdsGetNoSchedule) {
  // Empty, dot-dot, relative climbing, slash and backslash ids are all refused by both calls
  // before any tool runs or any folder is made.
  for (const std::string& id : std::vector<std::string>{"", "..", "../../evil", "a/b", "a\\b"}) {
    auto r = install_schedule(plan(id, plans::Daily{"8:00"}));
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), "this plan id cannot be used for a schedule");
    EXPECT_FALSE(remove_schedule(id).ok());
  }
  EXPECT_TRUE(launchctl_calls().empty());
  EXPECT_FALSE(zub::process::testing::exists(home / "Library"));
}

TEST_F(Launchd, MissingIdToolIsAnError) {
  // Only the launchctl fake is on PATH, so starting `id` fails; the uid lookup comes before the
  // file is written, so no list is left behind.
  ScopedEnv path("PATH", launchctl_.dir());
  auto r = install_schedule(plan("p1a2b", plans::Daily{"8:00"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(zub::process::testing::exists(plist()));
}

// Run by ProgramPathIsEscaped, with its home folder and fakes inherited.
TEST(LaunchdInner, DISABLED_InstallFromThisProgram) {
  // Normal runs skip this test; ProgramPathIsEscaped runs it inside its copied program, whose own
  // path is then the one written.
  auto r = install_schedule(plan("p1a2b", plans::EveryHours{1}));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST_F(Launchd, ProgramPathIsEscaped) {
  // this test program, copied into a folder whose name needs escaping, installs
  // a schedule naming itself
  TempDir where;
  // A folder name holding & " < and >, each of which must become an entity in the list.
  const std::string folder = where / "a&b\"c<d>";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string copy = folder + "/launchd-test";
  zub::process::testing::write_text(copy, read_text(self_exe()));
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  // The copy runs only the inner test and inherits HOME and PATH, so its list lands where plist()
  // looks.
  auto r = zub::process::run(
      {.program = copy,
       .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=LaunchdInner.DISABLED_InstallFromThisProgram"}},
      {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exit_code, 0) << r->out;
  const std::string text = read_text(plist());
  EXPECT_NE(text.find("<array><string>" + where.path() + "/a&amp;b&quot;c&lt;d&gt;/launchd-test</string>"),
            std::string::npos)
      << text;
  // The whole file also equals plist_text built for the copy's path.
  EXPECT_EQ(text, plist_text("p1a2b", copy, plans::EveryHours{1}));
}

}  // namespace
}  // namespace schedule
