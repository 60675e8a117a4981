// The plan store: the data folder, plans.json and the plan-list lock.
//
// Nothing is kept in memory: every call reads or writes the disk, so what the
// window process writes a headless `--run-plan` process sees at its next call.
// Failures are texts users see: the system's "... (os error N)" or the JSON
// reader's "message at line L column C".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plans/records.h"
#include "util/error.h"

namespace plans {

// The data folder: $ZUB_APP_DIR unchanged (even empty: the working folder);
// else "Library/Application Support/zub-backup" in the home folder; else
// "zub-backup" in the temporary folder. Not created here.
std::string app_dir();

// The user's home folder: $HOME when set and not empty, else the account's
// entry; empty when neither gives one.
std::string home_folder();

// `base` joined with `name` ("" + name is name).
std::string join_path(const std::string& base, const std::string& name);

// Whether an id can name a file and a launchd job: not empty, not "." or "..",
// without "/", "\" or NUL.
bool is_safe_plan_id(const std::string& id);

// The plans in file order; no plans.json is an empty list.
zub::Result<std::vector<Plan>> load_plans();

// Writes the list to plans.json.tmp (synchronised), renames it over plans.json
// and synchronises the folder. A failure before the rename leaves plans.json
// as it was. Callers that change the list use modify_plans.
zub::Result<void> save_plans(const std::vector<Plan>& plans);

// Loads the list, lets `change` edit it and saves it, all under one
// process-wide lock, so that changes made at the same time are never lost. A
// failure of `change` saves nothing and is returned.
zub::Result<void> modify_plans(const std::function<zub::Result<void>(std::vector<Plan>&)>& change);

// The first plan with this id; else "no backup plan ID".
zub::Result<Plan> find_plan(const std::string& id);

// Creates `path` and its missing parents (mode before the umask).
zub::Result<void> create_dirs(const std::string& path, mode_t mode);

}  // namespace plans
