// The page commands about plans, the login item, and the three repository
// commands that run as tasks. Values keep the records' member order.
#pragma once

#include <functional>
#include <string>

#include "commands/login_item.h"
#include "commands/runtime.h"
#include "lib/running.h"
#include "plans/records.h"
#include "util/error.h"

namespace commands {

// The inline commands (main thread).
struct PlanCommands {
  lib::Running& running;
  const LoginItem& login_item;
  // Starts the run's thread; false when it could not start.
  std::function<bool(const plans::Plan&)> start_run;

  // {"plans":[{"plan":..,"last_run":..,"running":..}],"scheduling_supported":true,"platform":"macos"}
  zub::Result<Value> get_state() const;
  // The stored plan's name, schedule, keep and paused replaced (its source,
  // repository and created kept) and saved; then its schedule installed: null,
  // or install_schedule's text as a string.
  zub::Result<Value> update_plan(const plans::Plan& plan) const;
  // Refused while the plan runs. The list is saved without the plan first
  // (under the plan-list lock); only then go its schedule, password and
  // history, so a failed save leaves the plan whole.
  zub::Result<Value> delete_plan(const std::string& id) const;
  zub::Result<Value> run_now(const std::string& id) const;
  zub::Result<Value> history(const std::string& id) const;
  zub::Result<Value> autostart_get() const;
  zub::Result<Value> autostart_set(bool on) const;
};

// The task commands' bodies (blocking pool).
zub::Result<Value> create_plan_value(const plans::NewPlan& input);
zub::Result<Value> snapshots_value(const std::string& id);
zub::Result<Value> restore_value(const std::string& id, const std::string& snapshot, const std::string& dest);

}  // namespace commands
