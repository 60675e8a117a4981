/*
 * Carries out a user interface's vault actions. A DesktopService holds the repository, the zub
 * program and the codex path set by configure, plus optional limits. Each action builds a fresh
 * Vault through vault(). The vault password and the S3 credentials are kept in keychain entries
 * named after the repository. persist writes these settings as JSON, beside the program or at
 * settings_path_, through a temporary file that is renamed into place. Helpers check text and
 * endpoints and wipe strings that held secrets.
 */
#include "vault/desktop_service.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include "util/json_writer.h"
#include "util/platform.h"
#include "vault/codex.h"
#include "vault/constants.h"
#include "vault/import.h"
#include "vault/location.h"
#include "vault/save.h"
#include "vault/tree.h"
#include "vault/workspace.h"

namespace zub::vault {
namespace {

using ordered = nlohmann::ordered_json;

bool is_blank(std::string_view s) {
  // Empty text counts as blank too, since no non-space character is found.
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  const std::size_t start = s.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return {};
  // Example: for "  ab " start is 2 and end is 3, giving "ab"; text of only spaces gives an empty
  // view.
  const std::size_t end = s.find_last_not_of(" \t\n\v\f\r");
  return s.substr(start, end - start + 1);
}

// Characters, not bytes: a password of four two-byte letters is four long.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (top bits 10); for example, the two bytes C3
  // A4 count as one.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Examples: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
  return slash == 0 ? "/" : path.substr(0, slash);
}

void wipe(std::string& s) {
  // Zeroes the whole capacity, not only the current size, so bytes left over from longer earlier
  // contents are erased before clear.
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

Result<keychain::Entry> password_entry(const std::string& repo) {
  // The entry is named by SERVICE and the repository text exactly as passed.
  return keychain::Entry::make(std::string(SERVICE), repo);
}

// A new file ".ui-settings-XXXXXX.tmp" in `dir`, made exclusively (as
// mkstemps does) so that nothing already there is written through.
Result<std::pair<platform::File, std::string>> make_temp_settings(const std::string& dir) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0;; ++attempt) {
    std::string name = ".ui-settings-";
    // randombytes_uniform(62) picks each of six characters without modulo bias; subtracting one
    // leaves out the terminating null.
    for (int i = 0; i < 6; ++i) name += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    const std::string path = dir + "/" + name + ".tmp";
    auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.ok()) return std::make_pair(std::move(f).value(), path);
    // Only a name collision is retried; any other error, or a collision after 100 retries, is
    // returned.
    if (f.error().os_code() != EEXIST || attempt >= 100) return f.error();
  }
}

Result<void> write_settings_file(const std::string& dir, const std::string& target, std::string_view text) {
  auto [file, temp] = ZUB_TRY(make_temp_settings(dir));
  // Writes, syncs and closes the temporary file before renaming it over target and syncing the
  // folder, so the target is replaced by a complete file in one rename rather than rewritten in
  // place.
  auto written = [&]() -> Result<void> {
    ZUB_TRY(file.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    ZUB_TRY(file.sync());
    ZUB_TRY(file.close());
    ZUB_TRY(platform::current().rename(temp, target));
    return platform::sync_parent(target);
  }();
  // On failure the temporary file is removed if it still exists; after a successful rename it no
  // longer does, so nothing is unlinked then.
  if (!written.ok() && platform::current().lstat(temp).ok()) (void)platform::current().unlink(temp);
  return written;
}

// https, a host, no user name, password, query or fragment; any path.
bool is_good_endpoint(std::string_view e) {
  for (const char c : e) {
    // Any control character, space or DEL rejects the whole text.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  if (e.size() < 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = e[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != "https://"[i]) return false;
  }
  const std::string_view rest = e.substr(8);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  // The host part runs up to the first slash; an @ inside it would carry a user name or password.
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.find('@') != std::string_view::npos) return false;
  if (!host.empty() && host.front() == '[') {
    // For a bracketed host only the text between the brackets is kept, e.g. "[::1]:443" gives
    // "::1"; with no closing bracket the host becomes empty and is rejected.
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else {
    // Otherwise any port is cut off: "host:9000" gives "host", while ":9000" alone leaves an empty
    // host.
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

std::vector<std::string> text_items(const nlohmann::json& array) {
  std::vector<std::string> out;
  // Non-string items become empty strings, so the remaining arguments keep their positions.
  for (const auto& item : array) out.push_back(item.is_string() ? item.get<std::string>() : std::string());
  return out;
}

}  // namespace

ordered VaultStatus::to_json() const {
  ordered out;
  out["state"] = state;
  out["message"] = message;
  if (snapshots) out["snapshots"] = *snapshots;
  return out;
}

// Reads the Linux /proc link to the running executable.
Result<std::string> program_path() { return platform::current().readlink("/proc/self/exe"); }

DesktopService::DesktopService(std::string settings_path) : settings_path_(std::move(settings_path)) {}

Result<void> DesktopService::configure(std::string_view repo, std::string_view zub, std::string_view codex) {
  // Every check runs before any member is assigned, so a failure leaves the previous configuration
  // as it was.
  if (is_blank(repo)) return Error::invalid_input(std::string(kChooseFolder));
  if (is_blank(zub)) return Error::not_found(std::string(kZubNotFound));
  const auto st = platform::current().stat(std::string(zub));
  // stat follows links: zub must resolve to a regular file, and a folder or a missing path both
  // give kZubNotFound.
  if (!st.ok() || !S_ISREG(st->st_mode)) return Error::not_found(std::string(kZubNotFound));
  std::string normalised = ZUB_TRY(normalize_repo(repo));
  // zub_ stores the realpath of zub, absolute with its links resolved.
  std::string resolved = ZUB_TRY(platform::current().realpath(std::string(zub)));
  repo_ = std::move(normalised);
  zub_ = std::move(resolved);
  codex_ = std::string(codex);
  return ok();
}

Result<void> DesktopService::persist() const {
  std::string target = settings_path_;
  // With no settings path given, ui-settings.json goes into the folder of the running program.
  if (target.empty()) target = folder_of(ZUB_TRY(program_path())) + "/ui-settings.json";
  const std::string dir = folder_of(target);
  ZUB_TRY(make_dirs(dir, 0700));
  ordered settings;
  settings["repo"] = repo_;
  settings["zub"] = zub_;
  settings["codex"] = codex_;
  const std::string text = ZUB_TRY(json::write(settings, json::kPrettyAscii));
  return write_settings_file(dir, target, text);
}

Result<Vault> DesktopService::vault(std::optional<std::string_view> password) const {
  // Every call makes a new Vault, and any limits set on the service are applied to it.
  Vault v = ZUB_TRY(Vault::make(repo_, zub_, password));
  if (limits_) v.set_limits(*limits_);
  return v;
}

Result<VaultStatus> DesktopService::status() const {
  const Vault v = ZUB_TRY(vault());
  if (!v.is_remote()) {
    const auto st = platform::current().stat(v.repo());
    // A local repository that does not exist yet reports "new"; remote repositories skip this
    // check.
    if (!st.ok() && st.error().os_code() == ENOENT) {
      return VaultStatus{"new", "Choose Create new vault to get started.", std::nullopt};
    }
    if (!st.ok()) return st.error();
  }
  const auto entry = ZUB_TRY(password_entry(v.repo()));
  const auto saved = ZUB_TRY(entry.read());
  // A missing or empty saved password means "locked", decided before the engine is run.
  if (!saved || saved->size() == 0) return VaultStatus{"locked", "Enter your password to unlock this vault.", std::nullopt};
  // The snapshot count is the length of the snapshots array in the engine's list output; output
  // without that array is an error.
  const auto listed = ZUB_TRY(v.engine({"list", v.repo()}, true));
  const auto snapshots = listed.is_object() ? listed.find("snapshots") : listed.end();
  if (snapshots == listed.end() || !snapshots->is_array()) {
    return Error::invalid_data("zub backup list gave no snapshot list");
  }
  const auto count = static_cast<std::int64_t>(snapshots->size());
  // The workspace is opened and closed before "ready" is reported, and any failure there becomes
  // the result.
  auto ws = ZUB_TRY(workspace(v));
  ZUB_TRY(ws.close());
  // Example: an array of 3 snapshots puts 3 in the message and in the snapshots field.
  return VaultStatus{"ready", "Vault ready \xC2\xB7 " + std::to_string(count) + " snapshots", count};
}

Result<ordered> DesktopService::create(std::string_view password, std::string_view confirmation) {
  // The checks run in this order, so a mismatch is reported even when the password is also too
  // short.
  if (password != confirmation) return Error::invalid_input(std::string(kPasswordsMismatch));
  if (characters(password) < 8) return Error::invalid_input(std::string(kPasswordTooShort));
  if (password.find_first_of("\r\n") != std::string_view::npos) {
    return Error::invalid_input(std::string(kPasswordLineBreak));
  }
  const Vault v = ZUB_TRY(vault(password));
  std::string recovery_key;
  {
    // held stays alive until the end of the block, covering both the existence check and init.
    const auto held = ZUB_TRY(v.locked());
    if (!v.is_remote()) {
      // anything at that path, a dangling link included, is not ours to overwrite
      const auto st = platform::current().lstat(v.repo());
      if (st.ok()) return Error::already_exists(std::string(kFolderExists));
      if (st.error().os_code() != ENOENT) return st.error();
    }
    auto made = ZUB_TRY(v.engine({"init", v.repo()}, true));
    const auto key = made.is_object() ? made.find("recovery_key") : made.end();
    // init must return an object with a string recovery_key; otherwise the call fails before
    // anything is written to the keychain.
    if (key == made.end() || !key->is_string()) return Error::invalid_data("zub backup init gave no recovery key");
    recovery_key = key->get<std::string>();
    // Once copied, the key inside the engine's result is wiped, leaving recovery_key as the only
    // copy here.
    wipe(key->get_ref<std::string&>());
  }
  std::vector<std::string_view> warnings;
  const auto entry = password_entry(v.repo());
  // Keychain and settings failures do not fail creation, because the vault already exists; they
  // become warnings joined by line feeds, so both failing gives two lines.
  if (!entry.ok() || !entry->write(password).ok()) warnings.push_back(kKeychainWarning);
  if (!persist().ok()) warnings.push_back(kSettingsWarning);
  std::string warning;
  for (const auto w : warnings) warning += (warning.empty() ? "" : "\n") + std::string(w);
  ordered out;
  out["recovery_key"] = std::move(recovery_key);
  out["warning"] = std::move(warning);
  return out;
}

Result<ordered> DesktopService::unlock(std::string_view password) {
  if (password.empty()) return Error::invalid_input(std::string(kEnterPassword));
  const Vault v = ZUB_TRY(vault(password));
  {
    // The password is stored only after a workspace opens and closes with it; a failure there
    // returns before the keychain is touched.
    auto ws = ZUB_TRY(workspace(v));
    ZUB_TRY(ws.close());
  }
  const auto entry = ZUB_TRY(password_entry(v.repo()));
  ZUB_TRY(entry.write(password));
  ZUB_TRY(persist());
  return ordered{{"message", kUnlocked}};
}

Result<ordered> DesktopService::lock() {
  const auto entry = ZUB_TRY(password_entry(repo_));
  // Only the saved password is removed; the configuration and the settings file stay as they are.
  ZUB_TRY(entry.remove());
  return ordered{{"message", kLocked}};
}

Result<ordered> DesktopService::import_file(const std::string& path) {
  // The file is parsed before the vault is built, so a parse error returns before the vault is
  // opened.
  const Import parsed = ZUB_TRY(parse_import(path));
  const Vault v = ZUB_TRY(vault());
  return save_many(v, parsed.conversations, parsed.bytes);
}

Result<ordered> DesktopService::check() {
  const Vault v = ZUB_TRY(vault());
  // The lock is held for the whole check, which also passes --read-data to the engine.
  const auto held = ZUB_TRY(v.locked());
  ZUB_TRY(v.engine({"check", v.repo(), "--read-data"}));
  return ordered{{"ok", true}};
}

Result<ordered> DesktopService::connection() const {
  const auto state = [](std::string_view s, std::string_view m) { return ordered{{"state", s}, {"message", m}}; };
  // No registered server means "missing"; otherwise the --repo option of the transport arguments
  // is compared with repo_, both normalised.
  const auto server = codex::registered_server(codex_);
  if (!server) return state("missing", "Not connected yet. Click Connect to Codex.");
  std::vector<std::string> args;
  if (const auto t = server->find("transport"); t != server->end() && t->is_object()) {
    if (const auto a = t->find("args"); a != t->end() && a->is_array()) args = text_items(*a);
  }
  const std::string named = codex::option(args, "--repo");
  bool for_this_vault = false;
  // Without a --repo argument for_this_vault stays false, so an enabled server reports
  // "different".
  if (!named.empty()) for_this_vault = ZUB_TRY(normalize_repo(named)) == ZUB_TRY(normalize_repo(repo_));
  const auto enabled = server->find("enabled");
  // "disabled" is reported only when enabled is explicitly false, and it takes precedence over a
  // matching repository; a missing or non-boolean value counts as enabled.
  if (enabled != server->end() && enabled->is_boolean() && !enabled->get<bool>()) {
    return state("disabled", "The connection is registered but disabled in Codex settings.");
  }
  if (for_this_vault) return state("connected", "Codex is configured for this vault.");
  return state("different", "Codex currently points to a different vault.");
}

Result<ordered> DesktopService::connect() {
  const VaultStatus s = ZUB_TRY(status());
  // Only a vault that status reports as ready can be registered.
  if (s.state != "ready") return Error::invalid_input(std::string(kNotReadyForCodex));
  const std::string self = ZUB_TRY(program_path());
  const std::string beside = folder_of(self) + "/ZUB Vault Server.exe";
  const auto st = platform::current().stat(beside);
  std::vector<std::string> args = {"mcp", "add", "zub-vault", "--"};
  // A server program beside this one that is a regular file is registered with --mcp; otherwise
  // this program itself is. Example arguments: mcp add zub-vault -- self --repo R --zub Z serve.
  if (st.ok() && S_ISREG(st->st_mode)) {
    args.insert(args.end(), {beside, "--mcp"});
  } else {
    args.push_back(self);
  }
  args.insert(args.end(), {"--repo", repo_, "--zub", zub_, "serve"});
  ZUB_TRY(codex::run_codex(codex_, args));
  ZUB_TRY(persist());
  // The registration is read back; if it does not show "connected", its message becomes the error,
  // even though the settings were already saved.
  const ordered now = ZUB_TRY(connection());
  if (now.at("state") != "connected") return Error::other(now.at("message").get<std::string>());
  return ordered{{"message", kCodexConnected}};
}

Result<ordered> DesktopService::save_s3_credentials(std::string_view access_key, std::string_view secret_key,
                                                    std::string_view region, std::string_view endpoint,
                                                    std::string_view session_token) {
  // Credentials are accepted only when the normalised repository is a bucket location.
  if (!is_bucket_location(ZUB_TRY(normalize_repo(repo_)))) return Error::invalid_input(std::string(kNeedBucket));
  if (is_blank(access_key) || is_blank(secret_key) || is_blank(region)) {
    return Error::invalid_input(std::string(kS3Required));
  }
  std::string_view end = trimmed(endpoint);
  // The endpoint is optional; when given it must pass is_good_endpoint, and trailing slashes are
  // removed afterwards.
  if (!end.empty() && !is_good_endpoint(end)) return Error::invalid_input(std::string(kS3Endpoint));
  while (!end.empty() && end.back() == '/') end.remove_suffix(1);
  ordered values;
  values["AWS_ACCESS_KEY_ID"] = trimmed(access_key);
  values["AWS_SECRET_ACCESS_KEY"] = trimmed(secret_key);
  values["AWS_REGION"] = trimmed(region);
  if (!end.empty()) values["ZUB_S3_ENDPOINT"] = end;
  // The session token is stored only when it is not blank.
  if (const auto token = trimmed(session_token); !token.empty()) values["AWS_SESSION_TOKEN"] = token;
  auto text = json::write(values, json::kSpacedAscii);
  // The plain copies in values are wiped before checking whether serialising worked, so they are
  // erased on both paths.
  for (auto& value : values) wipe(value.get_ref<std::string&>());
  if (!text.ok()) return text.error();
  const auto entry = keychain::Entry::make(std::string(S3_SERVICE), repo_);
  // The write result is held so the serialised text can be wiped before any error is returned.
  Result<void> stored = entry.ok() ? entry->write(*text) : Result<void>(entry.error());
  wipe(*text);
  ZUB_TRY(std::move(stored));
  return ordered{{"message", kS3Saved}};
}

}  // namespace zub::vault
