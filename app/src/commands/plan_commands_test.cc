/*
 * Drives the plan commands through testing::Page inside an AppWorld whose zub and launchctl are
 * fake programs. It compares the exact JSON text of the answers, including member order. It checks
 * the argument error texts, how run_now, get_state and delete_plan interact with the running set
 * until the run-finished event, and what a delete or an update leaves in the plan file, the
 * password store and the history.
 */
#include <gtest/gtest.h>

#include "commands/testing.h"
#include "engine/passwords.h"
#include "lib/testing.h"
#include "plans/history.h"
#include "plans/records_json.h"
#include "plans/store.h"

namespace commands {
namespace {

using lib::testing::AppWorld;
using lib::testing::FakeProgram;
using lib::testing::run_json;
using lib::testing::sample_plan;
using lib::testing::ScopedEnv;
using zub::process::testing::exists;
using zub::process::testing::read_text;

// A password exists only when the read succeeds and holds a value; a failed read counts as none.
bool has_password(const std::string& id) {
  auto s = engine::plan_entry(id)->read();
  return s.ok() && s->has_value();
}

TEST(PageCommands, GetStateAndFriendsWithoutPlans) {
  AppWorld w;
  testing::Page page;
  // Compared as text, so the member order plans, scheduling_supported, platform is part of the
  // contract.
  EXPECT_EQ(page.call("get_state").value, R"({"plans":[],"scheduling_supported":true,"platform":"macos"})");
  EXPECT_EQ(page.call("history", {{"id", "nobody"}}).value, "[]");
  EXPECT_EQ(page.call("relay_state").value, R"({"connected":false,"url":"","code":""})");
  EXPECT_EQ(page.call("no_such_command").error, "unknown command no_such_command");
  EXPECT_EQ(page.call("run_now", {{"id", "nobody"}}).error, "no backup plan nobody");
}

TEST(PageCommands, ArgumentTexts) {
  AppWorld w;
  testing::Page page;
  const Value bad_keep = Value::parse(
      R"({"id":"p1","name":"n","source":"/s","repository":"/r","schedule":{"kind":"manual"},
          "keep":{"last":-1,"daily":1,"weekly":1,"monthly":1},"paused":false,"created":1})");
  struct Case {
    const char* command;
    Value args;
    std::string error;
  };
  // Each error reads "invalid args `KEY` for command `NAME`: ..." for a missing key or a wrong
  // type; the array given to history reads as an object without keys, hence "missing required key
  // id".
  const std::vector<Case> cases = {
      {"run_now", Value::object(), "invalid args `id` for command `run_now`: command run_now missing required key id"},
      {"history", Value::array(), "invalid args `id` for command `history`: command history missing required key id"},
      {"delete_plan", {{"id", 7}}, "invalid args `id` for command `delete_plan`: invalid type: integer `7`, expected a string"},
      {"autostart_set", {{"on", nullptr}},
       "invalid args `on` for command `autostart_set`: invalid type: null, expected a boolean"},
      {"restore", {{"id", "p"}, {"snapshot", 1.5}, {"dest", 3}},
       "invalid args `snapshot` for command `restore`: invalid type: floating point `1.5`, expected a string"},
      {"restore", {{"snapshot", "latest"}},
       "invalid args `id` for command `restore`: command restore missing required key id"},
      {"vault_create", {{"password", "a"}},
       "invalid args `confirm` for command `vault_create`: command vault_create missing required key confirm"},
      {"vault_unlock", {{"password", Value::array()}},
       "invalid args `password` for command `vault_unlock`: invalid type: sequence, expected a string"},
      {"relay_start", {{"origin", 5}},
       "invalid args `origin` for command `relay_start`: invalid type: integer `5`, expected a string"},
      {"update_plan", {{"plan", bad_keep}},
       "invalid args `plan` for command `update_plan`: invalid value: integer `-1`, expected u32"},
      {"update_plan", {{"plan", {{"id", "p1"}}}},
       "invalid args `plan` for command `update_plan`: missing field `name`"},
      {"create_plan", Value::object(),
       "invalid args `input` for command `create_plan`: command create_plan missing required key input"},
  };
  for (const auto& c : cases) {
    const auto a = page.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.error, c.error) << c.command << " " << c.args.dump();
  }
  // nothing ran
  EXPECT_TRUE(w.zub.calls().empty());
}

TEST(PageCommands, RunNowTwiceThenAgainAfterItFinished) {
  AppWorld w;
  // The half-second sleep keeps the first run busy while the second run_now and get_state are
  // made.
  w.zub.add({.match = {"backup", "run"}, .out = run_json(1, 0), .sleep_s = 0.5});
  w.zub.add({.match = {"backup", "forget"}});
  const auto plan = sample_plan();
  w.add_plan(plan);
  testing::Page page;
  ASSERT_EQ(page.call("run_now", {{"id", plan.id}}).value, "null");
  EXPECT_EQ(page.call("run_now", {{"id", plan.id}}).error, "this plan is already backing up");
  // No record exists yet, so last_run is null, while the running set already holds the plan.
  EXPECT_NE(page.call("get_state").value.find(R"("last_run":null,"running":true)"), std::string::npos);
  // run-finished comes after the plan has left the running set, so a second run_now is accepted
  // afterwards.
  ASSERT_TRUE(page.wait_events(1));
  const auto [event, payload] = page.events()[0];
  EXPECT_EQ(event, "run-finished");
  EXPECT_EQ(payload.rfind(R"({"id":"p1a2b","record":{)", 0), 0u) << payload;
  const std::string state = page.call("get_state").value;
  EXPECT_NE(state.find(R"("running":false)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("outcome":"ok")"), std::string::npos) << state;
  ASSERT_EQ(page.call("run_now", {{"id", plan.id}}).value, "null");
  ASSERT_TRUE(page.wait_events(2));
  // Two runs leave two history records.
  EXPECT_EQ(plans::read_history(plan.id, 50).size(), 2u);
}

TEST(PageCommands, DeleteWhileRunningKeepsEverything) {
  AppWorld w;
  w.zub.add({.match = {"backup", "run"}, .out = run_json(1, 0), .sleep_s = 0.5});
  w.zub.add({.match = {"backup", "forget"}});
  const auto plan = sample_plan();
  w.add_plan(plan);
  // A record made in advance shows that the refused delete keeps the history; the run then adds a
  // second record.
  plans::append_history(plan.id, {.started = 1, .finished = 2, .trigger = "manual"});
  testing::Page page;
  ASSERT_TRUE(page.call("run_now", {{"id", plan.id}}).ok);
  EXPECT_EQ(page.call("delete_plan", {{"id", plan.id}}).error,
            "this plan is backing up; delete it when the backup has finished");
  EXPECT_EQ(plans::load_plans()->size(), 1u);
  EXPECT_TRUE(has_password(plan.id));
  ASSERT_TRUE(page.wait_events(1));
  EXPECT_EQ(plans::read_history(plan.id, 50).size(), 2u);

  // once it has finished the plan goes with its password and history
  ASSERT_EQ(page.call("delete_plan", {{"id", plan.id}}).value, "null");
  EXPECT_TRUE(plans::load_plans()->empty());
  EXPECT_FALSE(has_password(plan.id));
  EXPECT_FALSE(exists(*plans::history_path(plan.id)));
}

TEST(PageCommands, AFailedSaveOfADeleteLeavesThePlanWhole) {
  AppWorld w;
  const auto plan = sample_plan();
  w.add_plan(plan);
  plans::append_history(plan.id, {.started = 1, .finished = 2, .trigger = "manual"});
  const std::string before = read_text(w.app / "plans.json");
  // the temporary file of the save cannot be made
  ASSERT_EQ(::mkdir((w.app / "plans.json.tmp").c_str(), 0700), 0);
  testing::Page page;
  EXPECT_EQ(page.call("delete_plan", {{"id", plan.id}}).error, "Is a directory (os error 21)");
  EXPECT_EQ(read_text(w.app / "plans.json"), before);
  EXPECT_TRUE(has_password(plan.id));
  EXPECT_EQ(plans::read_history(plan.id, 50).size(), 1u);
  // No launchctl call was made, because remove_schedule only runs after a successful save.
  EXPECT_TRUE(w.launchctl.calls().empty());
}

TEST(PageCommands, DeleteOfAnUnknownIdRewritesTheListUnchanged) {
  AppWorld w;
  w.add_plan(sample_plan());
  const std::string before = read_text(w.app / "plans.json");
  testing::Page page;
  // An unknown id is no error: the answer is null and the file's bytes stay the same.
  EXPECT_EQ(page.call("delete_plan", {{"id", "pnone"}}).value, "null");
  EXPECT_EQ(read_text(w.app / "plans.json"), before);
  EXPECT_TRUE(has_password(sample_plan().id));
}

TEST(PageCommands, UpdateKeepsWhereFromAndWhereTo) {
  AppWorld w;
  const auto plan = sample_plan();
  w.add_plan(plan);
  testing::Page page;
  Value arg = plans::plan_json(plan);
  arg["name"] = "Renamed";
  arg["source"] = "/elsewhere";
  arg["repository"] = "/other/repo";
  // Source, repository and created are changed in the argument, but update_plan copies only name,
  // schedule, keep and paused.
  arg["created"] = 5;
  arg["paused"] = true;
  ASSERT_EQ(page.call("update_plan", {{"plan", arg}}).value, "null");
  const auto stored = plans::load_plans()->front();
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_TRUE(stored.paused);
  EXPECT_EQ(stored.source, plan.source);
  EXPECT_EQ(stored.repository, plan.repository);
  EXPECT_EQ(stored.created, plan.created);

  arg["id"] = "pnone";
  const std::string before = read_text(w.app / "plans.json");
  const auto calls = w.launchctl.calls().size();
  // An unknown id writes nothing and calls launchctl no more times than before.
  EXPECT_EQ(page.call("update_plan", {{"plan", arg}}).error, "no such plan");
  EXPECT_EQ(read_text(w.app / "plans.json"), before);
  EXPECT_EQ(w.launchctl.calls().size(), calls);
}

TEST(PageCommands, UpdateWhenLaunchdRefusesSavesAndAnswersTheText) {
  AppWorld w;
  FakeProgram refusing{"launchctl"};
  refusing.add({.match = {"bootout"}, .exit_code = 3});
  refusing.add({.match = {"bootstrap"}, .err = "Bootstrap failed: 5: Input/output error\n", .exit_code = 5});
  // The refusing launchctl comes first on PATH: bootout exits with 3, and bootstrap exits with 5
  // and prints the text that update_plan returns.
  ScopedEnv path{"PATH", refusing.dir() + ":" + std::getenv("PATH")};
  const auto plan = sample_plan();
  w.add_plan(plan);
  testing::Page page;
  Value arg = plans::plan_json(plan);
  arg["schedule"] = {{"kind", "daily"}, {"at", "09:30"}};
  EXPECT_EQ(page.call("update_plan", {{"plan", arg}}).value,
            R"("launchd refused the schedule: Bootstrap failed: 5: Input/output error")");
  // Even though launchd refused, the new schedule is saved.
  EXPECT_EQ(plans::load_plans()->front().schedule, plans::Schedule(plans::Daily{"09:30"}));
}

}  // namespace
}  // namespace commands
