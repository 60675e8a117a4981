/*
 * Runs the `zub` program's backup subcommands and turns their output into results. run_zub finds
 * the program (ZUB_BIN, else a `zub` beside this executable, else the bare name), adds
 * `--password-stdin` and writes the password as one line. parse_json_output accepts stdout only
 * when it is exactly one JSON value, and otherwise reports a message taken from stderr.
 * list_snapshots chains the two.
 */
#include "engine/sidecar.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "plans/json_reader.h"
#include "plans/white_space.h"
#include "util/keychain/keychain.h"
#include "util/platform.h"
#include "util/process/child.h"
#include "util/text.h"

namespace engine {

namespace platform = zub::platform;

// Empty when the link cannot be read; zub_path then skips the beside check, since rfind finds no
// slash.
std::string current_exe() {
  auto p = platform::current().readlink("/proc/self/exe");
  return p.ok() ? p.value() : std::string();
}

std::string zub_path() {
  if (auto bin = platform::current().getenv("ZUB_BIN")) return *bin;
  const std::string exe = current_exe();
  const auto slash = exe.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = exe.substr(0, slash + 1) + "zub";
    if (platform::current().stat(beside).ok()) return beside;  // follows a symbolic link
  }
  return "zub";
}

zub::Result<SidecarOutput> run_zub(const std::vector<std::string>& args, std::string_view password) {
  zub::process::Command cmd;
  cmd.program = zub_path();
  cmd.args.push_back("backup");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.push_back("--password-stdin");
  auto child = zub::process::start(cmd);
  if (!child.ok()) return zub::Error::other(fmt::format("could not start {}: {}", zub_path(), child.error().message()));
  // The password line is built in a Secret rather than a plain string, and only its view is given
  // to the child's stdin.
  zub::keychain::Secret input(password);
  input.append("\n");
  auto out = child->communicate({.input = input.view()});
  if (!out.ok()) return zub::Error::other(out.error().message());
  SidecarOutput result;
  result.out = zub::utf8_lossy(out->out);
  result.err = zub::utf8_lossy(out->err);
  // A nonzero exit is not an error here; callers judge the code and the two streams.
  result.code = out->exit_code;
  return result;
}

zub::Result<JsonOutput> parse_json_output(const SidecarOutput& output) {
  const std::string_view text = plans::trim_white_space(output.out);
  // our own reader first: the nesting limit and the exact grammar
  plans::json::Reader reader(text);
  // Both checks must pass: one value, then nothing after it, so "{} {}" is refused even though its
  // first value is sound.
  bool sound = reader.skip_value().ok() && reader.end().ok();
  JsonOutput result;
  if (sound) {
    // Parsing with exceptions off yields a discarded value on failure, which is checked instead of
    // catching.
    result.value = nlohmann::ordered_json::parse(text, nullptr, false);
    sound = !result.value.is_discarded();
  }
  if (!sound) return zub::Error::other(error_from_stderr(output.err));
  result.text = std::string(text);
  return result;
}

std::string error_from_stderr(std::string_view err) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t nl = err.find('\n', start);
    std::string_view line = err.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A trailing \r is dropped only from lines that end in \n, so CRLF output is split like LF
    // output.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::optional<std::string_view> chosen;
  // The last line starting with "error:" wins, else the last non-blank line; e.g. "warn\nerror:
  // a\nnote\n" gives "a".
  for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
    if (it->substr(0, 6) == "error:") chosen = *it;
  }
  for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
    if (!plans::trim_white_space(*it).empty()) chosen = *it;
  }
  if (!chosen) return "zub stopped without saying why";
  std::string_view m = *chosen;
  while (m.substr(0, 6) == "error:") m.remove_prefix(6);
  return std::string(plans::trim_white_space(m));
}

zub::Result<JsonOutput> list_snapshots(const std::string& repository, std::string_view password) {
  const SidecarOutput out = ZUB_TRY(run_zub({"list", repository, "--json"}, password));
  return parse_json_output(out);
}

}  // namespace engine
