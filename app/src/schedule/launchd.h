// launchd scheduling: one per-user agent per scheduled plan, a property list in
// ~/Library/LaunchAgents that starts the running program with "--run-plan ID",
// driven with `launchctl` (bootout, then bootstrap) in the user's GUI domain.
// `id` and `launchctl` are found through the search path; on Linux the
// launchctl stand-in beside the program turns the list into systemd user units.
//
// An id that cannot name a file or a job (plans::is_safe_plan_id) gets no
// schedule: "this plan id cannot be used for a schedule".
//
// Threads: the caller's; calls for different plans do not interfere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "plans/records.h"
#include "util/error.h"

namespace schedule {

// "&" "<" ">" and '"' as XML entities (the apostrophe stays).
std::string xml_escape(std::string_view text);

// Hour and minute of a daily `at` ("7:05" → 7, 5; "25:90" → 23, 59; a part that
// is not a number → 0).
std::pair<std::uint32_t, std::uint32_t> parse_at(std::string_view at);

// StartInterval seconds of an every-hours schedule: 3600 for 0, else
// min(hours, 168) * 3600.
std::uint32_t interval_seconds(std::uint32_t hours);

// "com.velmora.zub-backup." + id.
std::string label(const std::string& plan_id);

// The ten lines of the property list of a daily or every-hours plan.
std::string plist_text(const std::string& plan_id, const std::string& program, const plans::Schedule& schedule);

// ~/Library/LaunchAgents/LABEL.plist, or "no home folder".
zub::Result<std::string> plist_path(const std::string& plan_id);

// "gui/" + the trimmed output of `id -u`.
zub::Result<std::string> current_uid();

// Unloads any earlier job of the plan and, unless it is paused or manual (then
// this is remove_schedule), writes and bootstraps its property list. A refusal
// reads "launchd refused the schedule: " and launchctl's trimmed stderr.
zub::Result<void> install_schedule(const plans::Plan& plan);

// Unloads the plan's job and deletes its property list (a missing one is fine).
zub::Result<void> remove_schedule(const std::string& plan_id);

}  // namespace schedule
