// The launchctl stand-in: property lists in, systemd user units out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "schedule/launchd.h"
#include "util/process/child.h"
#include "util/process/testing.h"

namespace schedule {
namespace {

using zub::process::testing::FakeProgram;
using zub::process::testing::read_text;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;

// The script path is built from the source tree root in ZUB_SOURCE_DIR_DEFAULT.
std::string stand_in() { return std::string(ZUB_SOURCE_DIR_DEFAULT) + "/app/src/schedule/launchctl.py"; }
// The current user's launchd domain, gui/<uid>; the script refuses any other uid (see
// RefusesWhatItCannotServe).
std::string domain() { return "gui/" + std::to_string(::getuid()); }

class StandIn : public ::testing::Test {
 protected:
  // Gives the fake systemctl its outcome before each test; the refusal tests build their own fake
  // instead.
  void SetUp() override { systemctl_.add({}); }

  // HOME points at the temporary folder and XDG_CONFIG_HOME is removed, so units land under
  // home/.config/systemd/user; SYSTEMCTL chooses which systemctl the script calls, the fixture's
  // fake unless one is passed.
  zub::process::Output launchctl(std::vector<std::string> args, std::string systemctl = "") {
    auto r = zub::process::run({.program = stand_in(),
                                .args = std::move(args),
                                .env = {{"HOME", home.path()},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"SYSTEMCTL", systemctl.empty() ? systemctl_.path() : systemctl}}});
    // A failed run fails the test, but an empty Output is still returned so callers can read its
    // fields.
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : zub::process::Output{};
  }
  // The property list comes from the application's own plist_text, so the script is tested against
  // the real text.
  std::string write_plist(const plans::Schedule& s, const std::string& program = "/bin/echo") {
    const std::string path = home / "job.plist";
    zub::process::testing::write_text(path, plist_text("p1a2b", program, s));
    return path;
  }
  std::string units() const { return home / ".config/systemd/user/"; }
  // The argument lists of each systemctl call, in call order.
  std::vector<std::vector<std::string>> systemctl_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : systemctl_.calls()) out.push_back(c.args());
    return out;
  }

  TempDir home;
  FakeProgram systemctl_{"systemctl"};
};

// The job label for plan p1a2b; the unit files are named after it.
const std::string kLabel = "com.velmora.zub-backup.p1a2b";

void expect_verified(const std::string& folder) {
  // Verification is optional: without systemd-analyze the check prints a note and passes.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    std::printf("systemd-analyze is not installed: units not verified\n");
    return;
  }
  auto v = zub::process::run(
      {.program = "/usr/bin/systemd-analyze", .args = {"verify", folder + kLabel + ".service", folder + kLabel + ".timer"}});
  ASSERT_TRUE(v.ok());
  // systemd-analyze verify exits non-zero on a unit it rejects, and its stderr says why.
  EXPECT_EQ(v->exit_code, 0) << v->err;
}

TEST_F(StandIn, CalendarJobBecomesAPersistentTimer) {
  // The single-digit hour in "7:05" comes out as 07:05:00 in OnCalendar.
  const auto o = launchctl({"bootstrap", domain(), write_plist(plans::Daily{"7:05"})});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(read_text(units() + kLabel + ".service"),
            "[Unit]\nDescription=Backup job " + kLabel + "\n\n[Service]\nType=oneshot\n"
            "ExecStart=\"/bin/echo\" \"--run-plan\" \"p1a2b\"\n");
  // Persistent=true makes systemd catch up a run that was missed while the machine was off.
  EXPECT_EQ(read_text(units() + kLabel + ".timer"),
            "[Unit]\nDescription=Schedule of " + kLabel + "\n\n[Timer]\nOnCalendar=*-*-* 07:05:00\nPersistent=true\n\n"
            "[Install]\nWantedBy=timers.target\n");
  // Exactly two calls: a reload to pick up the new files, then enable and start the timer.
  EXPECT_EQ(systemctl_calls(), (std::vector<std::vector<std::string>>{
                                   {"--user", "daemon-reload"}, {"--user", "enable", "--now", kLabel + ".timer"}}));
  expect_verified(units());
}

TEST_F(StandIn, IntervalJobAndQuotedArguments) {
  // a program path that needs quoting for systemd (blank, quote, "%" and "$"),
  // and an argument with "$" (variables are expanded in arguments only)
  const std::string odd = home / "my \"app\" 100%$HOME";
  zub::process::testing::write_text(odd, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(odd.c_str(), 0755), 0);
  const auto o = launchctl({"bootstrap", domain(), write_plist(plans::EveryHours{3}, odd)});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const std::string service = read_text(units() + kLabel + ".service");
  // systemd takes no quote in a program path: env(1) starts it
  EXPECT_NE(service.find("ExecStart=/usr/bin/env \"" + home.path() + "/my \\\"app\\\" 100%%$$HOME\" \"--run-plan\" \"p1a2b\"\n"),
            std::string::npos)
      << service;
  // Three hours is 10800 seconds: OnActiveSec sets the first run and OnUnitActiveSec repeats it.
  EXPECT_NE(read_text(units() + kLabel + ".timer").find("OnActiveSec=10800s\nOnUnitActiveSec=10800s\n"), std::string::npos);
  expect_verified(units());
}

TEST_F(StandIn, BootoutDisablesAndRemoves) {
  ASSERT_EQ(launchctl({"bootstrap", domain(), write_plist(plans::Daily{"1:00"})}).exit_code, 0);
  const auto o = launchctl({"bootout", domain() + "/" + kLabel});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_FALSE(zub::process::testing::exists(units() + kLabel + ".service"));
  EXPECT_FALSE(zub::process::testing::exists(units() + kLabel + ".timer"));
  const auto calls = systemctl_calls();
  // Four calls: the two from bootstrap, then disable and reload from bootout.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"--user", "disable", "--now", kLabel + ".timer"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"--user", "daemon-reload"}));
  // A second bootout finds no units and exits with 3.
  EXPECT_EQ(launchctl({"bootout", domain() + "/" + kLabel}).exit_code, 3);  // nothing left
}

TEST_F(StandIn, NoUserManagerIsARefusalThatLeavesNoUnit) {
  FakeProgram down("systemctl");
  // daemon-reload fails the way it does when no user bus can be reached; the script names the
  // failed systemctl step and its stderr, and no unit file remains.
  down.add({.err = "Failed to connect to bus: No medium found\n", .exit_code = 1});
  const auto o = launchctl({"bootstrap", domain(), write_plist(plans::Daily{"1:00"})}, down.path());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "launchctl: no systemd user manager took the job (systemctl daemon-reload: Failed to connect to bus: "
                   "No medium found)\n");
  EXPECT_FALSE(zub::process::testing::exists(units() + kLabel + ".service"));
  EXPECT_FALSE(zub::process::testing::exists(units() + kLabel + ".timer"));
}

TEST_F(StandIn, RefusesWhatItCannotServe) {
  // Each of these exits with 1 without calling systemctl: another user's domain, a relative
  // program path, a missing plist; an unknown subcommand exits with 64.
  EXPECT_EQ(launchctl({"bootstrap", "gui/99999", write_plist(plans::Daily{"1:00"})}).exit_code, 1);
  EXPECT_EQ(launchctl({"bootstrap", domain(), write_plist(plans::Daily{"1:00"}, "relative/app")}).exit_code, 1);
  EXPECT_EQ(launchctl({"bootstrap", domain(), home / "missing.plist"}).exit_code, 1);
  EXPECT_EQ(launchctl({"kickstart"}).exit_code, 64);
  EXPECT_TRUE(systemctl_calls().empty());
}

TEST_F(StandIn, TheAppThroughTheStandInReportsTheRefusal) {
  // the stand-in on the search path as `launchctl`, with no user manager
  TempDir bin;
  // The script is copied under the name launchctl and put first on PATH, so install_schedule's
  // launchctl call reaches it.
  zub::process::testing::write_text(bin / "launchctl", read_text(stand_in()));
  ASSERT_EQ(::chmod((bin / "launchctl").c_str(), 0755), 0);
  FakeProgram down("systemctl");
  down.add({.err = "Failed to connect to bus: No medium found\n", .exit_code = 1});
  ScopedEnv h("HOME", home.path());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv s("SYSTEMCTL", down.path());
  ScopedEnv p("PATH", bin.path() + ":" + std::getenv("PATH"));
  plans::Plan plan;
  plan.id = "p1a2b";
  plan.schedule = plans::Daily{"6:00"};
  auto r = install_schedule(plan);
  ASSERT_FALSE(r.ok());
  // install_schedule puts its prefix before the script's stderr, trimmed of the final line feed.
  EXPECT_EQ(r.error().message(),
            "launchd refused the schedule: launchctl: no systemd user manager took the job (systemctl daemon-reload: "
            "Failed to connect to bus: No medium found)");
}

TEST_F(StandIn, RealUserManager) {
  // Runs only where a real systemd user manager answers; otherwise the test is skipped with the
  // reason.
  auto probe = zub::process::run({.program = "systemctl", .args = {"--user", "show-environment"}});
  if (!probe.ok() || probe->exit_code != 0) {
    GTEST_SKIP() << "no systemd user manager answers here (systemctl --user: "
                 << (probe.ok() ? probe->err : probe.error().message()) << ")";
  }
  // SYSTEMCTL names the real systemctl here, not the fake.
  const auto o = launchctl({"bootstrap", domain(), write_plist(plans::Daily{"3:00"})}, "systemctl");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto b = launchctl({"bootout", domain() + "/" + kLabel}, "systemctl");
  EXPECT_EQ(b.exit_code, 0) << b.err;
}

}  // namespace
}  // namespace schedule
