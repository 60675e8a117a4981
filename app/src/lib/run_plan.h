// Plan runs: the backup, then the retention step by the plan's keep numbers,
// the outcome decided and recorded in the plan's history. A run never fails:
// every failure becomes a record whose outcome and message say what happened.
#pragma once

#include <string>

#include "lib/events.h"
#include "lib/running.h"
#include "plans/records.h"

namespace lib {

// Runs the plan as it was found; `trigger` is "manual" or "schedule". The
// record has been appended to the history (where that was possible).
plans::RunRecord run_plan(const plans::Plan& plan, const std::string& trigger);

// The body of a page-started run's thread: runs the plan, removes it from
// `running`, then sends "run-finished".
void run_now_worker(EventSink& events, Running& running, const plans::Plan& plan);

// The payload of "run-finished": {"id":..,"record":{..}}, keys sorted.
std::string run_finished_payload(const std::string& id, const plans::RunRecord& record);

// The headless run of `--run-plan ID`: 2 with the error on stderr when the
// plan cannot be found, 0 for a paused plan (nothing run or recorded), else 1
// when the run failed and 0 otherwise.
int run_scheduled_plan(const std::string& id);

}  // namespace lib
