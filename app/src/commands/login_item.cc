/*
 * Builds, reads, writes and removes the autostart entry that starts the program minimized at
 * login. entry_path chooses the folder from XDG_CONFIG_HOME or the home folder. entry_text turns
 * the program path into an Exec value in two passes: first Exec quoting, then desktop string
 * escaping. is_enabled reads the file and scans it for a Hidden=true line. enable writes a
 * temporary file, syncs it, renames it over the entry and syncs the folder; disable unlinks the
 * entry and treats a missing one as done.
 */
#include "commands/login_item.h"

#include <fcntl.h>

#include <cerrno>

#include "plans/store.h"
#include "util/bytes.h"
#include "util/platform.h"

namespace commands {

namespace {

namespace platform = zub::platform;

// The characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One Exec argument: quoted when it holds a reserved character, with '"', '`',
// '$' and '\' escaped inside the quotes; '%' doubled (field codes).
std::string exec_argument(std::string_view arg) {
  std::string quoted;
  // An empty argument is quoted as well, so that it stays one argument; "/opt/My Apps/zub" is
  // quoted because of its space.
  const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  for (const char c : arg) {
    // '%' is doubled whether or not the argument is quoted: "/opt/100%/zub" becomes
    // "/opt/100%%/zub" with no quotes.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    // These four characters are escaped only inside quotes; an argument without reserved
    // characters never holds them.
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  return needs_quotes ? "\"" + quoted + "\"" : quoted;
}

// The escapes of a string value of a desktop entry.
std::string desktop_string(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool has_hidden_true(std::string_view text) {
  std::size_t start = 0;
  // `<=` lets a text that ends in '\n' yield one last empty line (substr at size() is empty)
  // before find fails and the loop breaks.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Drops the CR of CRLF files, so "Hidden=true\r" still counts.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "Hidden = true" is the same key and value to readers of the format
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Leading blanks of the key are not trimmed and the match is case-sensitive, so "
      // Hidden=true" and "Hidden=True" do not count as hidden.
      if (key == "Hidden" && value == "true") return true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

zub::Result<std::string> LoginItem::entry_path() const {
  std::string config;
  // An empty XDG_CONFIG_HOME is treated like an unset one.
  if (auto x = platform::current().getenv("XDG_CONFIG_HOME"); x && !x->empty()) {
    config = *x;
  } else {
    const std::string home = plans::home_folder();
    if (home.empty()) return zub::Error::not_found("no home folder");
    config = plans::join_path(home, ".config");
  }
  return plans::join_path(plans::join_path(config, "autostart"), "zub-backup.desktop");
}

std::string LoginItem::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ZUB Backup\n"
         "Exec=" +
         desktop_string(exec_argument(program_) + " --minimized") +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

zub::Result<bool> LoginItem::is_enabled() const {
  const std::string path = ZUB_TRY(entry_path());
  auto bytes = platform::read_file(path);
  if (!bytes.ok()) {
    // Only a missing file means disabled; any other read failure, such as a directory at the entry
    // path, is returned as an error.
    if (bytes.error().os_code() == ENOENT) return false;
    return std::move(bytes).take_error();
  }
  return !has_hidden_true(zub::as_text(*bytes));
}

zub::Result<void> LoginItem::enable() const {
  const std::string path = ZUB_TRY(entry_path());
  const std::string dir = path.substr(0, path.rfind('/'));
  ZUB_TRY(plans::create_dirs(dir, 0777));
  const std::string tmp = path + ".tmp";
  const std::string text = entry_text();
  // All steps run in one lambda, so a failure at any of them, from open to rename, reaches the
  // single cleanup below.
  auto written = [&]() -> zub::Result<void> {
    platform::File f = ZUB_TRY(platform::File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ZUB_TRY(f.write_all(zub::as_bytes(text)));
    // synchronised before the rename: a crash never leaves an empty entry
    ZUB_TRY(f.sync());
    ZUB_TRY(f.close());
    return platform::current().rename(tmp, path);
  }();
  if (!written.ok()) {
    (void)platform::current().unlink(tmp);
    return written;
  }
  // The folder is synced so that the rename itself is on disk as well.
  return platform::sync_parent(path);
}

zub::Result<void> LoginItem::disable() const {
  const std::string path = ZUB_TRY(entry_path());
  auto r = platform::current().unlink(path);
  // ENOENT counts as success, so disabling twice is no error.
  if (!r.ok() && r.error().os_code() != ENOENT) return r;
  return zub::ok();
}

}  // namespace commands
