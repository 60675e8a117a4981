/*
 * Turns a plan's schedule into a launchd job for the current user: a property list in
 * ~/Library/LaunchAgents, named after the plan's label and loaded with launchctl. For paused or
 * manual plans, install_schedule removes the job. For any other plan it reads the running
 * executable's path, unloads any earlier job, writes the plist from plist_text and bootstraps it
 * in the gui/<uid> domain. A non-zero exit becomes an error carrying launchctl's stderr.
 * remove_schedule unloads the job and deletes its file, and a missing file counts as done.
 */
#include "schedule/launchd.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "plans/store.h"
#include "plans/white_space.h"
#include "util/bytes.h"
#include "util/platform.h"
#include "util/process/child.h"
#include "util/text.h"

namespace schedule {

namespace platform = zub::platform;
using zub::Error;
using zub::Result;

// Only &, <, > and " are replaced; every other byte, non-ASCII included, is copied as it is.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Unicode white space around the number is trimmed first; values above UINT32_MAX count as
  // unparsable.
  const auto v = zub::parse_u64(plans::trim_white_space(text));
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

Error unsafe_id() { return Error::invalid_input("this plan id cannot be used for a schedule"); }

// Runs a tool found through the search path, with no input.
Result<zub::process::Output> run_tool(const std::string& program, std::vector<std::string> args) {
  return zub::process::run({.program = program, .args = std::move(args)});
}

}  // namespace

// The hour is the text before the first colon and the minute the text up to the second colon; the
// rest is ignored. Unparsable parts become 0 and large ones are clamped: "7:05" gives (7,5),
// "25:75" gives (23,59), "9" gives (9,0), "x" gives (0,0).
std::pair<std::uint32_t, std::uint32_t> parse_at(std::string_view at) {
  const auto colon = at.find(':');
  const std::string_view hour_text = at.substr(0, colon);
  std::optional<std::string_view> minute_text;
  if (colon != std::string_view::npos) {
    const std::string_view rest = at.substr(colon + 1);
    minute_text = rest.substr(0, rest.find(':'));
  }
  const auto hour = parse_u32(hour_text);
  const auto minute = minute_text ? parse_u32(*minute_text) : std::nullopt;
  return {hour ? std::min<std::uint32_t>(*hour, 23) : 0, minute ? std::min<std::uint32_t>(*minute, 59) : 0};
}

// Zero becomes one hour and anything over 168 is capped: 3 gives 10800, 0 gives 3600, 200 gives
// 604800.
std::uint32_t interval_seconds(std::uint32_t hours) { return hours == 0 ? 3600 : std::min<std::uint32_t>(hours, 168) * 3600; }

// The plan id is appended as it stands; the callers below check is_safe_plan_id before the label
// names a file or job.
std::string label(const std::string& plan_id) { return "com.velmora.zub-backup." + plan_id; }

std::string plist_text(const std::string& plan_id, const std::string& program, const plans::Schedule& schedule) {
  std::string interval;
  // A Manual schedule gets no interval key at all; install_schedule removes the job for such plans
  // instead of writing one.
  if (const auto* h = std::get_if<plans::EveryHours>(&schedule)) {
    interval = fmt::format("<key>StartInterval</key><integer>{}</integer>", interval_seconds(h->hours));
  } else if (const auto* d = std::get_if<plans::Daily>(&schedule)) {
    const auto [hour, minute] = parse_at(d->at);
    interval = fmt::format(
        "<key>StartCalendarInterval</key><dict><key>Hour</key><integer>{}</integer><key>Minute</key><integer>{}"
        "</integer></dict>",
        hour, minute);
  }
  // The program and the id go in as separate ProgramArguments entries, XML-escaped, so no shell
  // quoting is involved.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>" + xml_escape(label(plan_id)) + "</string>\n"
         "  <key>ProgramArguments</key><array><string>" + xml_escape(program) +
         "</string><string>--run-plan</string><string>" + xml_escape(plan_id) + "</string></array>\n"
         "  " + interval + "\n"
         "  <key>ProcessType</key><string>Background</string>\n"
         "</dict>\n"
         "</plist>\n";
}

Result<std::string> plist_path(const std::string& plan_id) {
  const std::string home = plans::home_folder();
  // Without a home folder there is no LaunchAgents folder to use.
  if (home.empty()) return Error::not_found("no home folder");
  return plans::join_path(plans::join_path(home, "Library/LaunchAgents"), label(plan_id) + ".plist");
}

Result<std::string> current_uid() {
  // The domain is built from the output of `id -u`, trimmed, in the gui/<uid> form launchctl
  // expects.
  auto out = run_tool("id", {"-u"});
  if (!out.ok()) return std::move(out).take_error();
  // the exit status of `id` is not examined
  return "gui/" + std::string(plans::trim_white_space(zub::utf8_lossy(out->out)));
}

Result<void> remove_schedule(const std::string& plan_id) {
  if (!plans::is_safe_plan_id(plan_id)) return unsafe_id();
  const std::string domain = ZUB_TRY(current_uid());
  (void)run_tool("launchctl", {"bootout", domain + "/" + label(plan_id)});
  const std::string path = ZUB_TRY(plist_path(plan_id));
  auto r = platform::current().unlink(path);
  // A plist that is already gone counts as removed.
  if (!r.ok() && r.error().os_code() != ENOENT) return r;
  return zub::ok();
}

Result<void> install_schedule(const plans::Plan& plan) {
  // A paused or manual plan must have no job, so installing one means removing it; remove_schedule
  // does its own id check.
  if (plan.paused || std::holds_alternative<plans::Manual>(plan.schedule)) return remove_schedule(plan.id);
  if (!plans::is_safe_plan_id(plan.id)) return unsafe_id();
  // The job runs this same executable with --run-plan and the id, so its path is read from
  // /proc/self/exe.
  const std::string program = ZUB_TRY(platform::current().readlink("/proc/self/exe"));
  const std::string path = ZUB_TRY(plist_path(plan.id));
  // Creates the LaunchAgents folder, the parent of the plist path, if it is missing.
  ZUB_TRY(plans::create_dirs(path.substr(0, path.rfind('/')), 0777));
  const std::string domain = ZUB_TRY(current_uid());
  (void)run_tool("launchctl", {"bootout", domain + "/" + label(plan.id)});
  {
    const std::string text = plist_text(plan.id, program, plan.schedule);
    // The plist is truncated and rewritten in place.
    platform::File f = ZUB_TRY(platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    ZUB_TRY(f.write_all(zub::as_bytes(text)));
    ZUB_TRY(f.close());
  }
  const std::string domain_again = ZUB_TRY(current_uid());
  const auto boot = ZUB_TRY(run_tool("launchctl", {"bootstrap", domain_again, path}));
  // A refusal reports launchctl's trimmed stderr after a fixed prefix, so the user sees why
  // launchd turned the job down.
  if (boot.exit_code != 0) {
    return Error::other("launchd refused the schedule: " +
                        std::string(plans::trim_white_space(zub::utf8_lossy(boot.err))));
  }
  return zub::ok();
}

}  // namespace schedule
