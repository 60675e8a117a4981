/*
 * Runs the vault helper as a child process and turns what it prints into one JSON value or one
 * user-facing message. vault_path picks the program, and vault_args puts the three fixed location
 * options in front of the command words. run_vault checks the secrets, writes them as lines to
 * standard input, waits for the child and drains its output. It then picks a result: the error
 * text on a failed exit, otherwise the parsed value, otherwise an excerpt of what the helper
 * printed. The functions keep no state between calls; they read only the environment and the paths
 * they derive from it.
 */
#include "vaultbridge/vault_bridge.h"

#include "engine/sidecar.h"
#include "plans/store.h"
#include "plans/white_space.h"
#include "util/json_reader.h"
#include "util/keychain/keychain.h"
#include "util/platform.h"
#include "util/process/child.h"
#include "util/text.h"

namespace vaultbridge {

namespace {

// Output nested deeper than this limit fails to parse, and is then handled like any other text
// that is not JSON.
constexpr std::size_t kMaxDepth = 127;

// substr clamps to the size of s, so a string shorter than the prefix simply compares unequal.
bool begins_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::optional<Value> parse_one(std::string_view text) {
  auto v = zub::json::parse_limited_ordered(text, kMaxDepth);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// The result of a successful run: the whole output as one value, else its last
// line that begins with "{" and reads as one.
std::optional<Value> result_value(const std::string& out) {
  // The whole trimmed output is tried first, so an object printed over several lines is accepted
  // as one value.
  if (auto whole = parse_one(plans::trim_white_space(out))) return whole;
  const std::string text = zub::utf8_lossy(out);
  std::vector<std::string_view> lines;
  // The loop runs while start <= size, so output ending in a newline gives a final empty line:
  // "a\nb\n" splits into "a", "b" and "".
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  // Lines are scanned from the last one back, so the last line that parses wins. For "{\"n\":
  // 1}\r\n{ not json\n" the broken line is skipped and {"n":1} is returned.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = plans::trim_white_space(line);
    if (!begins_with(line, "{")) continue;
    if (auto v = parse_one(line)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string default_relay_origin() { return ZUB_DEFAULT_RELAY_ORIGIN; }

std::string vault_path() {
  // A value that is set is returned unchanged, even when it is empty.
  if (auto bin = zub::platform::current().getenv("ZUB_VAULT_BIN")) return *bin;
  const std::string exe = engine::current_exe();
  const auto slash = exe.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = exe.substr(0, slash + 1) + "zub-vault";
    // Because lstat is used, a symlink at that path counts as present even if its target is
    // missing.
    if (zub::platform::current().lstat(beside).ok()) return beside;
  }
  return "zub-vault";
}

std::string vault_folder() { return plans::join_path(plans::app_dir(), "vault-data"); }

std::string vault_settings_path() { return plans::join_path(plans::app_dir(), "vault-settings.json"); }

std::vector<std::string> vault_args(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"--repo", vault_folder(), "--zub", engine::zub_path(), "--settings",
                                   vault_settings_path()};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

namespace {

// "could not start PATH: REASON", the kind kept.
zub::Error start_failure(const zub::Error& e) {
  // Keeping the kind lets callers still tell what failed, while the message gains the program
  // path.
  return zub::Error(e.kind(), "could not start " + vault_path() + ": " + e.message());
}

}  // namespace

zub::Result<HelperProcess> spawn_vault(const std::vector<std::string>& words) {
  auto p = HelperProcess::start({.program = vault_path(), .args = vault_args(words)});
  if (!p.ok()) return start_failure(p.error());
  return p;
}

zub::Result<void> check_secret_line(std::string_view secret) {
  if (secret.find_first_of("\r\n") != std::string_view::npos) {
    return zub::Error::invalid_input("The password cannot contain a line break.");
  }
  return zub::ok();
}

zub::Result<Value> run_vault(const std::vector<std::string>& words, const std::vector<std::string_view>& secrets) {
  // a line break would split one secret into two lines of the helper's input
  for (const auto s : secrets) ZUB_TRY(check_secret_line(s));
  zub::keychain::Secret input;
  for (const auto s : secrets) {
    input.append(s);
    // Each secret ends with its own newline: two secrets "pass word" become "pass word\npass
    // word\n".
    input.append("\n");
  }
  auto child = zub::process::start({.program = vault_path(), .args = vault_args(words)});
  if (!child.ok()) return start_failure(child.error());
  const zub::process::Output out = ZUB_TRY(child->communicate({.input = input.view()}));
  // A non-zero exit code takes precedence over any JSON the helper wrote to standard output.
  if (out.exit_code != 0) return zub::Error::other(helper_error_text(zub::utf8_lossy(out.err)));
  if (auto v = result_value(out.out)) return std::move(*v);
  // Unreadable standard output is reported before standard error, even when standard error has
  // text.
  if (std::string e = output_excerpt(out.out); !e.empty()) {
    return zub::Error::invalid_data("the vault helper printed something the app could not read: " + e);
  }
  if (std::string e = output_excerpt(out.err); !e.empty()) {
    return zub::Error::invalid_data("the vault helper printed no result. It said: " + e);
  }
  return zub::Error::invalid_data("the vault helper finished but printed nothing");
}

std::string output_excerpt(std::string_view bytes) {
  const std::string text = zub::utf8_lossy(bytes);
  const std::string_view t = plans::trim_white_space(text);
  std::size_t i = 0;
  // Counting stops after 200 scalar values: 300 two-byte "é" give 400 bytes. The cut comes after
  // the trim, so a space at the cut point stays.
  for (int scalars = 0; i < t.size() && scalars < 200; ++scalars) {
    // step over one scalar: a lead byte and its continuation bytes
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(t.substr(0, i));
}

std::string helper_error_text(std::string_view text) {
  // the archiver's rule (the last "error:" line, else the last line with
  // text, prefixes removed); only the fallback differs
  const std::string m = plans::trim_white_space(text).empty() ? "the vault helper stopped without saying why"
                                                              : engine::error_from_stderr(text);
  // Only the message already picked is searched, and the search is case-sensitive, so an HTTP 502
  // on an earlier line does not count.
  if (contains(m, "HTTP 502") || contains(m, "HTTP 503") || contains(m, "HTTP 504")) {
    return "The ZUB connection service is closed or restarting right now. Try again in a few minutes.";
  }
  if (contains(m, "Could not connect to the public service")) {
    return "Could not reach the ZUB connection service. Check your internet connection and try again.";
  }
  return m;
}

}  // namespace vaultbridge
