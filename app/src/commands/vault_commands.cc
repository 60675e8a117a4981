/*
 * Implements the page's vault and relay commands as thin layers over vaultbridge::run_vault, which
 * runs the `zub-vault` helper, and over the shared RelayState session. Arguments are checked
 * before any helper run, so mismatched passwords and non-absolute import paths never start a
 * process. lock stops the relay session before the helper's `lock`. files_open checks the folder
 * the helper answers with before handing it to xdg-open, and leaves that child to be reaped on a
 * pool thread.
 */
#include "commands/vault_commands.h"

#include <sys/stat.h>

#include <memory>

#include "plans/store.h"
#include "util/platform.h"
#include "util/process/child.h"
#include "util/text.h"
#include "vaultbridge/vault_bridge.h"

namespace commands {

namespace {

// An absent origin goes to relay_origin as a null pointer and a present one as a JSON string, so
// relay_origin alone picks the default; the page test shows "", "   " and null all give the
// default origin, while other text goes through unchanged.
std::string origin_of(const std::optional<std::string>& origin) {
  if (!origin) return vaultbridge::relay_origin(nullptr);
  const Value v(*origin);
  return vaultbridge::relay_origin(&v);
}

zub::Error unknown_folder() { return zub::Error::invalid_data("The files folder is unknown."); }

}  // namespace

zub::Result<Value> VaultCommands::status() const {
  Value v = ZUB_TRY(vaultbridge::run_vault({"status"}));
  // null becomes an object, as setting a key on it does; other values stay
  if (v.is_null()) v = Value::object();
  // Only an object gets the two keys; an array or scalar from the helper comes back as it is.
  // Setting "repo" overwrites whatever folder the helper named, keeping that key's position, and
  // "origin" is appended last.
  if (v.is_object()) {
    v["repo"] = zub::utf8_lossy(vaultbridge::vault_folder());
    v["origin"] = vaultbridge::default_relay_origin();
  }
  return v;
}

zub::Result<Value> VaultCommands::create(std::string_view password, std::string_view confirm) const {
  if (password != confirm) return zub::Error::invalid_input("The two passwords do not match.");
  return vaultbridge::run_vault({"create"}, {password, confirm});
}

zub::Result<Value> VaultCommands::unlock(std::string_view password) const {
  return vaultbridge::run_vault({"unlock"}, {password});
}

// The stop result is discarded: the lock runs whether or not a session was live.
zub::Result<Value> VaultCommands::lock() const {
  (void)relay.stop();
  return vaultbridge::run_vault({"lock"});
}

zub::Result<Value> VaultCommands::import_file(const std::string& path) const {
  // empty() is tested before front(), so an empty path is refused rather than read out of range.
  if (path.empty() || path.front() != '/') return zub::Error::invalid_input("Choose a file to import.");
  return vaultbridge::run_vault({"import-file", path});
}

zub::Result<Value> VaultCommands::simple(const std::string& word) const { return vaultbridge::run_vault({word}); }

zub::Result<Value> VaultCommands::files_open(TaskRuntime& runtime) const {
  const Value v = ZUB_TRY(vaultbridge::run_vault({"files"}));
  if (!v.is_object()) return unknown_folder();
  const auto it = v.find("folder");
  if (it == v.end() || !it->is_string()) return unknown_folder();
  const std::string folder = it->get<std::string>();
  // the answer goes to another program: it must name a folder, never an option
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) return unknown_folder();
  // Created before the stat, so a missing folder is made with its parents; a path that exists as a
  // plain file fails here with the OS error rather than "unknown".
  ZUB_TRY(plans::create_dirs(folder, 0777));
  const struct stat st = ZUB_TRY(zub::platform::current().stat(folder));
  if (!S_ISDIR(st.st_mode)) return unknown_folder();
  // Held in a shared_ptr so the pool task keeps the child alive after this function has returned.
  auto child = std::make_shared<zub::process::Child>(
      ZUB_TRY(zub::process::start({.program = "xdg-open", .args = {folder}})));
  // not waited for: drained and reaped on the pool when it ends
  runtime.spawn_blocking([child] { (void)child->communicate(); });
  // A null value, which the page receives as "null".
  return Value();
}

zub::Result<Value> VaultCommands::health(const std::optional<std::string>& origin) const {
  return vaultbridge::run_vault({"--origin", origin_of(origin), "health"});
}

zub::Result<Value> VaultCommands::start(const std::optional<std::string>& origin) const {
  const vaultbridge::RelayInfo info = ZUB_TRY(relay.start(origin_of(origin)));
  return info.to_json();
}

zub::Result<Value> VaultCommands::code() const { return Value(ZUB_TRY(relay.new_code())); }

zub::Result<Value> VaultCommands::stop() const { return Value(relay.stop()); }

}  // namespace commands
