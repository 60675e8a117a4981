// Plan creation, snapshot listing and restore: the three page commands that
// reach a repository outside a plan run. Each blocks its thread until the
// archiver has ended; the page-commands layer runs them on its worker pool.
#pragma once

#include <optional>
#include <string>

#include "engine/sidecar.h"
#include "plans/records.h"
#include "util/error.h"

namespace lib {

// The answer of create_plan.
struct CreatedPlan {
  plans::Plan plan;
  std::optional<std::string> recovery_key;      // none for an existing repository
  std::optional<std::string> schedule_warning;  // install_schedule's text when it failed
};

// {"plan":{...},"recovery_key":..,"schedule_warning":..} (null for none).
std::string compact_json(const CreatedPlan& c);

// Creates the repository (or proves the password of an existing one), keeps
// the password in the keychain, adds the plan to plans.json and installs its
// schedule. Refused before any archiver runs: a blank source or repository, a
// password with a line break, a source that is not an absolute path, a
// repository that is neither an absolute path nor an s3:// location.
zub::Result<CreatedPlan> create_plan(const plans::NewPlan& input);

// The plan's `backup list --json` value, unchanged.
zub::Result<engine::JsonOutput> snapshots(const std::string& plan_id);

// Restores `snapshot` ("latest", a sequence number or an id prefix in hex)
// into `dest` (an absolute path); answers the archiver's last "restored" line.
zub::Result<std::string> restore(const std::string& plan_id, const std::string& snapshot, const std::string& dest);

}  // namespace lib
