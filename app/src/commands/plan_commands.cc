/*
 * Implements the inline plan commands on top of the plan store, the history files and the shared
 * running set, along with the bodies of three task commands that wrap library calls. get_state
 * joins the stored plans with each plan's latest history record and with a copy of the running
 * set. run_now marks a plan as running before it starts the run's thread and unmarks it if the
 * start fails. delete_plan and update_plan change the list through modify_plans and only
 * afterwards touch the schedule, the password and the history.
 */
#include "commands/plan_commands.h"

#include "engine/passwords.h"
#include "lib/create_plan.h"
#include "plans/history.h"
#include "plans/records_json.h"
#include "plans/store.h"
#include "schedule/launchd.h"
#include "util/json_reader.h"
#include "util/platform.h"

namespace commands {

zub::Result<Value> PlanCommands::get_state() const {
  // The set is copied once, so every plan in the answer is checked against the same snapshot.
  const std::set<std::string> busy = running.copy();
  const std::vector<plans::Plan> list = ZUB_TRY(plans::load_plans());
  Value views = Value::array();
  for (const auto& p : list) {
    Value view = Value::object();
    view["plan"] = plans::plan_json(p);
    // Only the newest record is read; a plan with no history gets a null last_run.
    const auto last = plans::read_history(p.id, 1);
    view["last_run"] = last.empty() ? Value() : plans::record_json(last.front());
    view["running"] = busy.count(p.id) > 0;
    views.push_back(std::move(view));
  }
  Value state = Value::object();
  state["plans"] = std::move(views);
  // Both of these values are fixed.
  state["scheduling_supported"] = true;
  state["platform"] = "macos";
  return state;
}

zub::Result<Value> PlanCommands::update_plan(const plans::Plan& plan) const {
  plans::Plan updated;
  // When the callback returns an error, the stored list is left as it was; an unknown id answers
  // "no such plan" and the file is unchanged.
  ZUB_TRY(plans::modify_plans([&](std::vector<plans::Plan>& list) -> zub::Result<void> {
    for (auto& stored : list) {
      if (stored.id != plan.id) continue;
      stored.name = plan.name;
      stored.schedule = plan.schedule;
      stored.keep = plan.keep;
      stored.paused = plan.paused;
      updated = stored;
      return zub::ok();
    }
    return zub::Error::not_found("no such plan");
  }));
  // A failed install does not fail the command: the plan is already saved, and the value is the
  // error's message as a JSON string.
  if (auto r = schedule::install_schedule(updated); !r.ok()) return Value(r.error().message());
  return Value();
}

zub::Result<Value> PlanCommands::delete_plan(const std::string& id) const {
  // The refusal comes before any change, so the list, the password and the history all stay.
  if (running.contains(id)) {
    return zub::Error::invalid_input("this plan is backing up; delete it when the backup has finished");
  }
  ZUB_TRY(plans::modify_plans([&](std::vector<plans::Plan>& list) -> zub::Result<void> {
    // An unknown id erases nothing, but the list is still saved.
    std::erase_if(list, [&](const plans::Plan& p) { return p.id == id; });
    return zub::ok();
  }));
  // the list no longer names the plan: what it leaves behind may go now
  (void)schedule::remove_schedule(id);
  // These results are ignored; the plan is already gone from the list.
  if (auto entry = engine::plan_entry(id); entry.ok()) (void)entry->remove();
  if (auto path = plans::history_path(id)) (void)zub::platform::current().unlink(*path);
  return Value();
}

zub::Result<Value> PlanCommands::run_now(const std::string& id) const {
  // An unknown id fails here ("no backup plan ...") before the running set is touched.
  const plans::Plan plan = ZUB_TRY(plans::find_plan(id));
  if (!running.insert(id)) return zub::Error::already_exists("this plan is already backing up");
  if (!start_run(plan)) {
    // Without this removal, a run that never started would keep the plan marked as busy and block
    // both run_now and delete_plan.
    running.remove(id);
    return zub::Error::other("the backup could not be started");
  }
  return Value();
}

zub::Result<Value> PlanCommands::history(const std::string& id) const {
  Value out = Value::array();
  // At most 50 records; an unknown id gives an empty array.
  for (const auto& r : plans::read_history(id, 50)) out.push_back(plans::record_json(r));
  return out;
}

zub::Result<Value> PlanCommands::autostart_get() const {
  auto on = login_item.is_enabled();
  // Any error in the check reads as false, so the page shows the switch as off.
  return Value(on.ok() && *on);
}

zub::Result<Value> PlanCommands::autostart_set(bool on) const {
  ZUB_TRY(on ? login_item.enable() : login_item.disable());
  return Value();
}

zub::Result<Value> create_plan_value(const plans::NewPlan& input) {
  const lib::CreatedPlan created = ZUB_TRY(lib::create_plan(input));
  // the one writer of the answer's form; read back to travel as a value
  return zub::json::parse_limited_ordered(lib::compact_json(created), 127);
}

zub::Result<Value> snapshots_value(const std::string& id) {
  engine::JsonOutput out = ZUB_TRY(lib::snapshots(id));
  return std::move(out.value);
}

zub::Result<Value> restore_value(const std::string& id, const std::string& snapshot, const std::string& dest) {
  return Value(ZUB_TRY(lib::restore(id, snapshot, dest)));
}

}  // namespace commands
