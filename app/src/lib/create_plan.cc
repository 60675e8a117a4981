/*
 * Carries out plan creation, snapshot listing and restore on top of the archiver runner, the plan
 * store, the keychain and the scheduler. Input is checked first, so a refused request never starts
 * the archiver; only then is the repository created, or its password proved by a listing. Plan ids
 * come from the nanosecond clock and are settled inside modify_plans, where the keychain item is
 * written before the plan joins the list. A failed schedule install becomes a warning in the
 * answer rather than an error.
 */
#include "lib/create_plan.h"

#include <fmt/format.h>

#include "engine/passwords.h"
#include "plans/records_json.h"
#include "plans/store.h"
#include "plans/white_space.h"
#include "schedule/launchd.h"
#include "util/platform.h"

namespace lib {

using zub::Error;
using zub::Result;

namespace {

// Keeps ids to 48 bits, which is at most 12 hex digits after the "p".
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << 48) - 1;

// Low 48 bits of the nanosecond clock; 0 before 1970.
std::uint64_t clock_id() {
  const auto t = zub::platform::current().now();
  if (t.tv_sec < 0) return 0;
  // The product and sum are taken in unsigned 64 bits before only the low 48 bits are kept.
  const std::uint64_t ns = static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  return ns & kIdMask;
}

std::int64_t now_seconds() {
  const auto t = zub::platform::current().now();
  return t.tv_sec < 0 ? 0 : static_cast<std::int64_t>(t.tv_sec);
}

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A word the archiver cannot take for an option or a shell for anything else.
bool is_snapshot_name(const std::string& s) {
  // Decimal digits are hex digits too, so sequence numbers pass. "--read-data", "" and "2 3" do
  // not, and no accepted word can start with a dash.
  if (s == "latest") return true;
  if (s.empty()) return false;
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

Result<void> check_new_plan(const plans::NewPlan& n) {
  // The blank checks use the trimmed text, but the absolute-path checks below use the text as
  // given, so " /s" is refused as not absolute.
  if (plans::trim_white_space(n.source).empty() || plans::trim_white_space(n.repository).empty()) {
    return Error::invalid_input("choose a folder to back up and a place for the backups");
  }
  // the archiver takes the first line as the password: a second one would be lost
  if (n.password.find_first_of("\r\n") != std::string::npos) {
    return Error::invalid_input("The password cannot contain a line break.");
  }
  if (!is_absolute(n.source)) return Error::invalid_input("the folder to back up must be an absolute path");
  if (!is_absolute(n.repository) && n.repository.rfind("s3://", 0) != 0) {
    return Error::invalid_input("the place for the backups must be an absolute folder path or an s3:// location");
  }
  return zub::ok();
}

}  // namespace

std::string compact_json(const CreatedPlan& c) {
  // Doubled braces are literal braces in fmt. Each optional becomes a JSON string or null.
  return fmt::format("{{\"plan\":{},\"recovery_key\":{},\"schedule_warning\":{}}}", plans::compact_json(c.plan),
                     c.recovery_key ? plans::json_string(*c.recovery_key) : "null",
                     c.schedule_warning ? plans::json_string(*c.schedule_warning) : "null");
}

Result<CreatedPlan> create_plan(const plans::NewPlan& n) {
  ZUB_TRY(check_new_plan(n));
  CreatedPlan created;
  if (n.existing) {
    // For an existing repository only success matters. A failed listing, such as one with a wrong
    // password, is returned as the error, and the listing itself is dropped.
    ZUB_TRY(engine::list_snapshots(n.repository, n.password));
  } else {
    const auto out = ZUB_TRY(engine::run_zub({"init", n.repository, "--json"}, n.password));
    // A nonzero init exit is reported with the one message picked from standard error.
    if (out.code != 0) return Error::other(engine::error_from_stderr(out.err));
    const auto json = ZUB_TRY(engine::parse_json_output(out));
    const auto& v = json.value;
    if (!v.is_object() || !v.contains("recovery_key") || !v["recovery_key"].is_string()) {
      return Error::other("zub did not return a recovery key");
    }
    created.recovery_key = v["recovery_key"].get<std::string>();
  }

  plans::Plan& p = created.plan;
  const std::string_view trimmed = plans::trim_white_space(n.name);
  // A name that trims to empty is replaced by the source exactly as received, trailing spaces and
  // all.
  p.name = trimmed.empty() ? n.source : std::string(trimmed);
  p.source = n.source;
  p.repository = n.repository;
  p.schedule = n.schedule;
  p.keep = n.keep.value_or(plans::Keep{});
  p.paused = false;
  p.created = now_seconds();

  // the id is chosen under the plan-list lock: a clock id that repeats (every
  // 2^48 ns) must not take over a listed plan's keychain item
  ZUB_TRY(plans::modify_plans([&](std::vector<plans::Plan>& list) -> Result<void> {
    // A collision raises the id by one, wrapping within 48 bits, until no listed plan has it.
    std::uint64_t v = clock_id();
    auto taken = [&](const std::string& id) {
      return std::any_of(list.begin(), list.end(), [&](const plans::Plan& q) { return q.id == id; });
    };
    p.id = fmt::format("p{:x}", v);
    while (taken(p.id)) {
      v = (v + 1) & kIdMask;
      p.id = fmt::format("p{:x}", v);
    }
    // The keychain item is written before the plan is added, so a listed plan always has its
    // password. A failed write returns its error from the callback.
    const auto entry = ZUB_TRY(engine::plan_entry(p.id));
    ZUB_TRY(entry.write(n.password));
    list.push_back(p);
    return zub::ok();
  }));

  // The plan is already saved at this point, so a schedule failure only fills schedule_warning.
  if (auto s = schedule::install_schedule(p); !s.ok()) created.schedule_warning = s.error().message();
  return created;
}

Result<engine::JsonOutput> snapshots(const std::string& plan_id) {
  const plans::Plan p = ZUB_TRY(plans::find_plan(plan_id));
  const auto password = ZUB_TRY(engine::plan_password(p.id));
  return engine::list_snapshots(p.repository, password.view());
}

Result<std::string> restore(const std::string& plan_id, const std::string& snapshot, const std::string& dest) {
  const plans::Plan p = ZUB_TRY(plans::find_plan(plan_id));
  if (!is_snapshot_name(snapshot)) {
    return Error::invalid_input("the snapshot must be \"latest\", a number or a snapshot id");
  }
  if (!is_absolute(dest)) return Error::invalid_input("the folder to restore into must be an absolute path");
  const auto password = ZUB_TRY(engine::plan_password(p.id));
  // The snapshot and destination were checked above, so neither can be taken for an option.
  const auto out = ZUB_TRY(engine::run_zub({"restore", p.repository, snapshot, dest}, password.view()));
  if (out.code != 0) return Error::other(engine::error_from_stderr(out.err));
  // Keeps the last line starting with "restored"; "restoring" does not match, because its first 8
  // characters differ. A carriage return is removed only from a line ended by a line feed.
  std::string_view text = out.out;
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 8) == "restored") last = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // last views into out.out, which is still alive here, and copying it now keeps the answer valid
  // after return. With no such line, the answer is "restored".
  return std::string(last.value_or("restored"));
}

}  // namespace lib
