/*
 * Turns a plan into a run record: the password is fetched, zub backs up the source, its JSON is
 * read for the snapshot and counts, then the retention step runs with the plan's keep numbers.
 * run_plan wraps these steps with the start and finish times and the history append. The page's
 * worker and the headless entry both go through run_plan and differ only in what they do with the
 * record: one sends it as an event, the other turns it into an exit code.
 */
#include "lib/run_plan.h"

#include <unistd.h>

#include <fmt/format.h>

#include "engine/passwords.h"
#include "engine/sidecar.h"
#include "plans/history.h"
#include "plans/records_json.h"
#include "plans/store.h"
#include "util/platform.h"

namespace lib {

using plans::Outcome;
using plans::RunRecord;

namespace {

std::int64_t now_seconds() {
  const auto t = zub::platform::current().now();
  // A clock before the epoch is clamped to 0.
  return t.tv_sec < 0 ? 0 : static_cast<std::int64_t>(t.tv_sec);
}

// A member that is a JSON integer from 0 to 2^64-1 written as an integer.
std::optional<std::uint64_t> count(const nlohmann::ordered_json& v, const char* key) {
  // is_number_unsigned rejects negatives, floats such as 4.0 and strings, so those give nullopt
  // rather than a converted value.
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Steps 2 to 7 of a run; the record's times are set by the caller.
void run_steps(const plans::Plan& plan, RunRecord& rec) {
  auto password = engine::plan_password(plan.id);
  if (!password.ok()) {
    rec.message = password.error().message();
    return;
  }
  auto backup = engine::run_zub({"run", plan.repository, plan.source, "--json"}, password->view());
  if (!backup.ok()) {
    rec.message = backup.error().message();
    return;
  }
  auto json = engine::parse_json_output(*backup);
  if (!json.ok()) {
    rec.message = json.error().message();
    // Only an error whose text mentions another backup writing becomes skipped; every other
    // unusable result is failed.
    rec.outcome = rec.message.find("another backup is writing") != std::string::npos ? Outcome::skipped : Outcome::failed;
    return;
  }
  const auto& v = json->value;
  // JSON that does not describe a saved snapshot (null, a number, an object
  // without `snapshot`) is no success
  if (!v.is_object() || !v.contains("snapshot") || !v["snapshot"].is_object()) {
    rec.message = engine::error_from_stderr(backup->err);
    return;
  }
  // A missing or non-integer seq stays empty and missing counts become 0, yet the snapshot still
  // counts as saved.
  rec.snapshot_seq = count(v["snapshot"], "seq");
  rec.files = count(v, "files").value_or(0);
  rec.bytes = count(v, "bytes").value_or(0);
  rec.new_bytes = count(v, "new_bytes").value_or(0);
  rec.skipped_files = count(v, "skipped").value_or(0);
  if (rec.skipped_files == 0) {
    rec.outcome = Outcome::ok;
    rec.message = "snapshot saved";
  } else {
    rec.outcome = Outcome::warning;
    rec.message = fmt::format("{} file(s) could not be read and are not in this snapshot", rec.skipped_files);
  }
  const auto& k = plan.keep;
  // Retention runs after both ok and warning. If it cannot start or exits non-zero, its message
  // replaces the earlier one, so a "3 file(s) could not be read" text is lost and only the cleanup
  // text remains.
  auto forget = engine::run_zub({"forget", plan.repository, "--keep-last", std::to_string(k.last), "--keep-daily",
                                 std::to_string(k.daily), "--keep-weekly", std::to_string(k.weekly), "--keep-monthly",
                                 std::to_string(k.monthly), "--prune"},
                                password->view());
  std::optional<std::string> cleanup_failure;
  if (!forget.ok()) cleanup_failure = forget.error().message();
  else if (forget->code != 0) cleanup_failure = engine::error_from_stderr(forget->err);
  if (cleanup_failure) {
    rec.outcome = Outcome::warning;
    rec.message = "snapshot saved, but old snapshots were not cleaned up: " + *cleanup_failure;
  }
}

}  // namespace

RunRecord run_plan(const plans::Plan& plan, const std::string& trigger) {
  RunRecord rec;
  rec.started = now_seconds();
  rec.trigger = trigger;
  rec.outcome = Outcome::failed;
  run_steps(plan, rec);
  rec.finished = now_seconds();
  // The record is appended whatever the outcome, and the returned record does not depend on
  // whether the append worked.
  plans::append_history(plan.id, rec);
  return rec;
}

std::string run_finished_payload(const std::string& id, const RunRecord& r) {
  // Keys are written in sorted order, strings go through json_string, and an absent seq is written
  // as null.
  return fmt::format(
      "{{\"id\":{},\"record\":{{\"bytes\":{},\"files\":{},\"finished\":{},\"message\":{},\"new_bytes\":{},"
      "\"outcome\":\"{}\",\"skipped_files\":{},\"snapshot_seq\":{},\"started\":{},\"trigger\":{}}}}}",
      plans::json_string(id), r.bytes, r.files, r.finished, plans::json_string(r.message), r.new_bytes,
      plans::outcome_name(r.outcome), r.skipped_files, r.snapshot_seq ? std::to_string(*r.snapshot_seq) : "null",
      r.started, plans::json_string(r.trigger));
}

void run_now_worker(EventSink& events, Running& running, const plans::Plan& plan) {
  const RunRecord rec = run_plan(plan, "manual");
  // The plan is removed before the event, so the page finds it no longer running when
  // "run-finished" arrives.
  running.remove(plan.id);
  events.send("run-finished", run_finished_payload(plan.id, rec));
}

int run_scheduled_plan(const std::string& id) {
  auto plan = plans::find_plan(id);
  if (!plan.ok()) {
    const std::string line = plan.error().message() + "\n";
    (void)!::write(2, line.data(), line.size());
    return 2;
  }
  if (plan->paused) return 0;
  // Skipped and warning runs exit 0; only a failed run exits 1.
  return run_plan(*plan, "schedule").outcome == Outcome::failed ? 1 : 0;
}

}  // namespace lib
