/*
 * Locates the Codex program and runs it. discover_codex tries the absolute search-path entries,
 * then the fixed install paths, then the newest copy under LOCALAPPDATA. run_codex checks that the
 * path is a regular file, then runs it through process::run with a time limit and an output cap,
 * mapping a timeout or a non-zero exit to kFailed. registered_server builds on run_codex and turns
 * any failure or non-object output into nullopt. option is a small argument-vector lookup.
 */
#include "vault/codex.h"

#include <sys/stat.h>

#include "util/json_reader.h"
#include "util/platform.h"
#include "util/process/child.h"

namespace zub::vault::codex {
namespace {

bool is_regular_file(const std::string& path) {
  const auto st = platform::current().stat(path);
  return st.ok() && S_ISREG(st->st_mode);
}

bool is_program(const std::string& path) {
  const auto st = platform::current().stat(path);
  // 0111 accepts any execute bit, whether owner, group or other.
  return st.ok() && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

// A relative entry would make the program depend on the current folder.
std::string on_search_path(std::string_view name) {
  const std::string path = platform::current().getenv("PATH").value_or("");
  std::size_t start = 0;
  // Using <= visits the empty entry after a trailing colon. For "/a:", it checks "/a", then "" is
  // skipped. An empty PATH gives one empty entry.
  while (start <= path.size()) {
    // A missing colon (npos) is clamped to the end of the text.
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + std::string(name);
      if (is_program(candidate)) return candidate;
    }
    // After the last entry, end + 1 passes the size and ends the loop.
    start = end + 1;
  }
  return {};
}

std::string newest_in_local_app_data(const std::string& base) {
  platform::Platform& p = platform::current();
  const std::string bin = base + "/OpenAI/Codex/bin";
  const auto entries = p.list_dir(bin);
  if (!entries.ok()) return {};
  std::string best;
  struct timespec best_time {};
  for (const auto& e : *entries) {
    // Skips the directory's own "." and ".." entries.
    if (e.name == "." || e.name == "..") continue;
    const std::string folder = bin + "/" + e.name;
    const auto dir = p.stat(folder);
    if (!dir.ok() || !S_ISDIR(dir->st_mode)) continue;
    const std::string candidate = folder + "/codex.exe";
    const auto st = p.stat(candidate);
    if (!st.ok() || !S_ISREG(st->st_mode)) continue;
    const struct timespec t = st->st_mtim;
    // The modification time is compared to the nanosecond; on a tie the entry listed first stays.
    if (best.empty() || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
      best = candidate;
      best_time = t;
    }
  }
  return best;
}

}  // namespace

std::string discover_codex() {
  // codex.exe is searched on the whole path before codex is tried.
  for (const std::string_view name : {"codex.exe", "codex"}) {
    if (std::string found = on_search_path(name); !found.empty()) return found;
  }
  platform::Platform& p = platform::current();
  std::vector<std::string> fixed = {"/opt/homebrew/bin/codex", "/usr/local/bin/codex"};
  if (const auto home = p.getenv("HOME"); home && !home->empty()) fixed.push_back(*home + "/.local/bin/codex");
  for (const auto& f : fixed) {
    if (is_regular_file(f)) return f;
  }
  // With LOCALAPPDATA set, its result is returned even when it is empty.
  if (const auto base = p.getenv("LOCALAPPDATA"); base && !base->empty()) return newest_in_local_app_data(*base);
  return {};
}

Result<std::string> run_codex(const std::string& codex, const std::vector<std::string>& args) {
  // The execute bit is not checked here; a non-executable file fails when the process starts, with
  // the system's text.
  if (codex.empty() || !is_regular_file(codex)) return Error::not_found(std::string(kNotFound));
  auto out = ZUB_TRY(process::run({.program = codex, .args = args},
                                  {.timeout = kTimeout, .max_output_bytes = std::size_t{4} << 20}));
  if (out.timed_out || out.exit_code != 0) return Error::other(std::string(kFailed));
  return std::move(out.out);
}

std::optional<nlohmann::json> registered_server(const std::string& codex) {
  if (codex.empty()) return std::nullopt;
  auto out = run_codex(codex, {"mcp", "get", "zub-vault", "--json"});
  if (!out.ok()) return std::nullopt;
  auto value = json::parse_limited(*out, 64);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return std::move(value).value();
}

std::string option(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first match wins. When the name is the last item, the result is empty.
    if (args[i] == name) return i + 1 < args.size() ? args[i + 1] : std::string();
  }
  return {};
}

}  // namespace zub::vault::codex
