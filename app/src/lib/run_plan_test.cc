/*
 * Drives run_plan with the zub program and keychain that AppWorld sets up. The tests check the
 * arguments and stdin zub receives, how each kind of zub answer maps to an outcome and message,
 * and what reaches the history. Further tests cover the worker's removal before its event, the
 * headless exit codes, and the built program started as a child.
 */
#include "lib/run_plan.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/headless.h"
#include "lib/testing.h"
#include "plans/history.h"
#include "plans/records_json.h"
#include "util/process/child.h"

namespace lib {
namespace {

using plans::Outcome;
using plans::RunRecord;
using namespace lib::testing;

// Every test starts with sample_plan (id "p1a2b") added; `zub` is the AppWorld program whose calls
// are recorded.
class Runs : public ::testing::Test, public AppWorld {
 protected:
  void SetUp() override { add_plan(sample_plan()); }
  std::vector<std::string> args_of(std::size_t call) { return zub.calls().at(call).args(); }
};

// run_steps passes run, repository, source and --json, and zub is expected to see them after
// "backup" and before "--password-stdin".
const std::vector<std::string> kRunArgs = {"backup", "run", "/mnt/repo", "/home/u/Docs", "--json", "--password-stdin"};
// The keep numbers 1, 2, 3 and 4 are sample_plan's, in the order last, daily, weekly, monthly.
const std::vector<std::string> kForgetArgs = {"backup",         "forget", "/mnt/repo", "--keep-last", "1", "--keep-daily",
                                              "2",              "--keep-weekly", "3", "--keep-monthly", "4", "--prune",
                                              "--password-stdin"};

TEST_F(Runs, SavedSnapshotThenRetention) {
  // run_json(4, 0) describes snapshot 4 with no skipped files, and the counts 3, 100 and 50
  // checked below come from it; stderr text on success is ignored.
  zub.add({.match = {"backup", "run"}, .out = run_json(4, 0), .err = "scanning\n"});
  zub.add({.match = {"backup", "forget"}, .out = "removed 0 snapshots\n"});
  const RunRecord r = run_plan(sample_plan(), "manual");
  EXPECT_EQ(r.outcome, Outcome::ok);
  EXPECT_EQ(r.message, "snapshot saved");
  EXPECT_EQ(r.snapshot_seq, 4u);
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.bytes, 100u);
  EXPECT_EQ(r.new_bytes, 50u);
  EXPECT_EQ(r.skipped_files, 0u);
  EXPECT_EQ(r.trigger, "manual");
  EXPECT_GT(r.started, 1700000000);
  EXPECT_GE(r.finished, r.started);
  const auto calls = zub.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args(), kRunArgs);
  EXPECT_EQ(calls[1].args(), kForgetArgs);
  for (const auto& c : calls) {
    EXPECT_EQ(c.input, "correct horse\n");  // the password only on stdin
    // The password must not appear in any environment value either.
    for (const auto& [k, v] : c.env) EXPECT_EQ(v.find("correct horse"), std::string::npos) << k;
  }
  const auto history = plans::read_history("p1a2b", 50);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], r);
}

TEST_F(Runs, OutcomeTable) {
  const std::string lock =
      "another backup is writing to this repository (pid 7 since 1700000000), or one was interrupted: if none is "
      "running, delete locks/writer in /mnt/repo";
  // Each case gives zub's answers to run and to forget and the record expected. Exit 3 with
  // snapshot JSON still counts as a saved snapshot, and forget's message is the stderr text after
  // "error: ". A call count of 1 means retention never ran. The "seq 4.0" and "seq a string" cases
  // show malformed counts becoming an empty seq or 0 without spoiling an ok run.
  struct Case {
    const char* what;
    Rule run, forget;
    Outcome outcome;
    std::string message;
    std::optional<std::uint64_t> seq;
    std::uint64_t skipped_files;
    std::size_t calls;
  } cases[] = {
      {"skipped files", {.out = run_json(5, 3), .exit_code = 3}, {}, Outcome::warning,
       "3 file(s) could not be read and are not in this snapshot", 5, 3, 2},
      {"retention failed", {.out = run_json(5, 0)}, {.err = "progress\nerror: disk full\n", .exit_code = 1},
       Outcome::warning, "snapshot saved, but old snapshots were not cleaned up: disk full", 5, 0, 2},
      {"skipped and retention failed", {.out = run_json(5, 2), .exit_code = 3}, {.err = "error: no\n", .exit_code = 1},
       Outcome::warning, "snapshot saved, but old snapshots were not cleaned up: no", 5, 2, 2},
      {"retention killed", {.out = run_json(5, 0)}, {.signal = SIGKILL}, Outcome::warning,
       "snapshot saved, but old snapshots were not cleaned up: zub stopped without saying why", 5, 0, 2},
      {"writer lock held", {.err = "error: " + lock + "\n", .exit_code = 1}, {}, Outcome::skipped, lock, {}, 0, 1},
      {"wrong password",
       {.err = "error: wrong password or recovery key (or not the key for this repository)\n", .exit_code = 1},
       {},
       Outcome::failed,
       "wrong password or recovery key (or not the key for this repository)",
       {},
       0,
       1},
      {"killed", {.signal = SIGKILL}, {}, Outcome::failed, "zub stopped without saying why", {}, 0, 1},
      {"JSON null", {.out = "null\n", .err = "odd\n"}, {}, Outcome::failed, "odd", {}, 0, 1},
      {"JSON without a snapshot", {.out = "{\"files\":3}"}, {}, Outcome::failed, "zub stopped without saying why", {}, 0, 1},
      {"seq 4.0", {.out = "{\"snapshot\":{\"seq\":4.0},\"files\":-1,\"bytes\":\"7\"}"}, {}, Outcome::ok, "snapshot saved",
       {}, 0, 2},
      {"seq a string", {.out = "{\"snapshot\":{\"seq\":\"4\"},\"skipped\":1.5}"}, {}, Outcome::ok, "snapshot saved", {}, 0, 2},
  };
  for (auto& c : cases) {
    FakeProgram fake;
    // The matches are set here, so each case only has to give the answers.
    c.run.match = {"backup", "run"};
    c.forget.match = {"backup", "forget"};
    fake.add(c.run);
    fake.add(c.forget);
    // A fresh fake for each case, so calls() counts only that case's calls.
    ScopedEnv bin("ZUB_BIN", fake.path());
    const RunRecord r = run_plan(sample_plan(), "schedule");
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.snapshot_seq, c.seq) << c.what;
    EXPECT_EQ(r.skipped_files, c.skipped_files) << c.what;
    EXPECT_EQ(fake.calls().size(), c.calls) << c.what;
  }
}

// A path that does not exist and a directory both fail to start; the message begins "could not
// start <path>: " and no seq is set.
TEST_F(Runs, ArchiverThatCannotStart) {
  TempDir dir;
  ::mkdir((dir / "zub").c_str(), 0755);
  for (const std::string& bin : {dir / "missing", dir / "zub"}) {
    ScopedEnv env("ZUB_BIN", bin);
    const RunRecord r = run_plan(sample_plan(), "manual");
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.message.rfind("could not start " + bin + ": ", 0), 0u) << r.message;
    EXPECT_FALSE(r.snapshot_seq);
  }
}

TEST_F(Runs, KeychainFailuresStartNoArchiver) {
  // With the keychain entry removed, the run fails at the lookup.
  ASSERT_TRUE(engine::plan_entry("p1a2b")->remove().ok());
  RunRecord r = run_plan(sample_plan(), "manual");
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.message, "the password for this plan is not saved on this computer");
  EXPECT_EQ(r.files, 0u);
  // keychain.fail makes the lookup fail with that text, which becomes the message.
  keychain.fail = "the keychain is locked";
  r = run_plan(sample_plan(), "manual");
  EXPECT_EQ(r.message, "the keychain is locked");
  EXPECT_TRUE(zub.calls().empty());
  EXPECT_EQ(plans::read_history("p1a2b", 50).size(), 2u);  // both recorded
}

TEST_F(Runs, HistoryThatCannotBeWrittenLosesOnlyTheLine) {
  // A plain file at app/history makes the append fail; the run's outcome is unaffected, and
  // nothing can be read back.
  zub::process::testing::write_text(app / "history", "a file");
  zub.add({.match = {"backup", "run"}, .out = run_json(1, 0)});
  zub.add({.match = {"backup", "forget"}});
  EXPECT_EQ(run_plan(sample_plan(), "manual").outcome, Outcome::ok);
  EXPECT_TRUE(plans::read_history("p1a2b", 50).empty());
}

// Notes whether the plan is still in `running` at the moment of sending; `running` must be set
// before send is called.
struct RecordingSink : EventSink {
  Running* running = nullptr;
  std::string id;
  std::vector<std::pair<std::string, std::string>> sent;
  bool running_at_send = true;
  void send(std::string_view event, std::string_view payload) override {
    running_at_send = running->contains(id);
    sent.emplace_back(event, payload);
  }
};

TEST_F(Runs, RunNowWorkerLeavesRunningThenSendsSortedPayload) {
  zub.add({.match = {"backup", "run"}, .out = run_json(9, 0)});
  zub.add({.match = {"backup", "forget"}});
  Running running;
  // insert returns true for a new id and false for one already present.
  ASSERT_TRUE(running.insert("p1a2b"));
  EXPECT_FALSE(running.insert("p1a2b"));
  RecordingSink sink;
  sink.running = &running;
  sink.id = "p1a2b";
  run_now_worker(sink, running, sample_plan());
  ASSERT_EQ(sink.sent.size(), 1u);
  // running_at_send being false proves the removal came before the event.
  EXPECT_FALSE(sink.running_at_send);
  EXPECT_EQ(sink.sent[0].first, "run-finished");
  // The times are taken from the history line, since the run's own clock values cannot be known
  // beforehand.
  const RunRecord r = plans::read_history("p1a2b", 1).at(0);
  EXPECT_EQ(sink.sent[0].second,
            fmt::format("{{\"id\":\"p1a2b\",\"record\":{{\"bytes\":100,\"files\":3,\"finished\":{},\"message\":"
                        "\"snapshot saved\",\"new_bytes\":50,\"outcome\":\"ok\",\"skipped_files\":0,\"snapshot_seq\":9,"
                        "\"started\":{},\"trigger\":\"manual\"}}}}",
                        r.finished, r.started));
}

// A paused plan returns 0 with no zub call and no history; an unknown id returns 2.
TEST_F(Runs, ScheduledRunExitCodes) {
  plans::Plan paused = sample_plan("p2");
  paused.paused = true;
  add_plan(paused);
  EXPECT_EQ(run_scheduled_plan("p2"), 0);
  EXPECT_TRUE(zub.calls().empty());
  EXPECT_TRUE(plans::read_history("p2", 50).empty());
  EXPECT_EQ(run_scheduled_plan("p404"), 2);

  // The `.times = 1` rule answers only the first run. Its "another backup is writing" text makes
  // that run skipped, which exits 0; the next rule's error then makes the second run failed, which
  // exits 1.
  zub.add({.match = {"backup", "run"}, .err = "error: another backup is writing here\n", .exit_code = 1, .times = 1});
  EXPECT_EQ(run_scheduled_plan("p1a2b"), 0);  // skipped
  zub.add({.match = {"backup", "run"}, .err = "error: broken\n", .exit_code = 1});
  EXPECT_EQ(run_scheduled_plan("p1a2b"), 1);  // failed
  // History comes back newest first: h[0] is the failed run and h[1] the skipped one.
  const auto h = plans::read_history("p1a2b", 50);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].trigger, "schedule");
  EXPECT_EQ(h[0].outcome, Outcome::failed);
  EXPECT_EQ(h[1].outcome, Outcome::skipped);
}

// ---- the program ----

std::string app_program() {
  // ZUB_BUILD_DIR names the build tree; without it the path is taken relative to the current
  // directory.
  const char* dir = std::getenv("ZUB_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/app/zub-backup-app";
}

TEST_F(Runs, ProgramEntry) {
  plans::Plan paused = sample_plan("p2");
  paused.paused = true;
  add_plan(paused);
  // The first "--run-plan" decides: p404 is reported even though a later pair names the paused p2,
  // and "--minimized" before it changes nothing.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--run-plan"}, 2, "--run-plan needs a plan id\n"},
      {{"--minimized", "--run-plan", "p404", "--run-plan", "p2"}, 2, "no backup plan p404\n"},
      {{"--run-plan", "p2"}, 0, ""},
      {{}, 101, "error while building ZUB Backup"},  // the window, without a display
  };
  for (const auto& c : cases) {
    auto r = zub::process::run({.program = app_program(),
                                .args = c.args,
                                .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, c.code) << c.args.size();
    // Only a prefix of stderr as long as the expected text is compared; an empty expectation
    // compares all of it, so stderr must then be empty.
    EXPECT_EQ(r->err.substr(0, c.err.empty() ? std::string::npos : c.err.size()), c.err);
  }
  // No entry started zub, and the paused plan got no history.
  EXPECT_TRUE(zub.calls().empty());
  EXPECT_TRUE(plans::read_history("p2", 50).empty());
}

TEST_F(Runs, ProgramRunWithoutAReachableKeychainFails) {
  // the program's own keychain is the Secret Service; with no session bus it
  // fails, and a failed run exits 1 with its record written
  auto r = zub::process::run({.program = app_program(),
                              .args = {"--run-plan", "p1a2b"},
                              .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + app.path() + "/no-bus"},
                                      {"DISPLAY", std::nullopt}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1) << r->err;
  const auto h = plans::read_history("p1a2b", 1);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].outcome, Outcome::failed);
  // Only the start of the message is fixed; the rest is not checked.
  EXPECT_EQ(h[0].message.rfind("the keychain is not available: ", 0), 0u) << h[0].message;
  EXPECT_TRUE(zub.calls().empty());
}

}  // namespace
}  // namespace lib
