// The vault operations a desktop front end needs, one DesktopService per
// control command: the settings file (vault location, archiver, Codex), the
// vault's state, create / unlock / lock with the password in the keychain
// ("zub-chat-vault", account the location), import, check, the Codex
// registration of the vault as an MCP server, and a bucket vault's S3
// credentials ("zub-chat-vault-s3").
//
// Secrets are only passed in, stored in the keychain and handed to `zub` on
// its standard input; the settings file and Codex's arguments hold paths only.
// Operations that open the vault take its lock for their duration, so a
// second one on the same vault fails at once with kLockBusy. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/vault.h"

namespace zub::vault {

inline constexpr std::string_view kChooseFolder = "Choose a vault folder first.";
inline constexpr std::string_view kZubNotFound = "ZUB was not found. Choose zub.exe in Advanced settings.";
inline constexpr std::string_view kPasswordsMismatch = "The two passwords do not match.";
inline constexpr std::string_view kPasswordTooShort = "Use a password with at least 8 characters.";
inline constexpr std::string_view kPasswordLineBreak = "The password cannot contain a line break.";
inline constexpr std::string_view kFolderExists =
    "This folder already exists. Choose a new folder, or use Unlock existing vault.";
inline constexpr std::string_view kKeychainWarning =
    "Vault created, but This computer could not remember its password. Save your recovery key, then use Unlock "
    "existing vault.";
inline constexpr std::string_view kSettingsWarning =
    "The vault exists, but app preferences could not be saved. Keep a note of its location.";
inline constexpr std::string_view kEnterPassword = "Enter the vault password.";
inline constexpr std::string_view kUnlocked = "Unlocked. Windows will remember the password for this vault.";
inline constexpr std::string_view kLocked = "Locked. The saved password was removed; running operations may finish.";
inline constexpr std::string_view kNotReadyForCodex = "Create or unlock your vault before connecting Codex.";
inline constexpr std::string_view kCodexConnected =
    "Connection saved. Restart Codex to load it, then ask it to search zub-vault.";
inline constexpr std::string_view kNeedBucket = "Enter an s3://bucket/prefix vault location first.";
inline constexpr std::string_view kS3Required = "Access key, secret key and region are required.";
inline constexpr std::string_view kS3Endpoint = "Use an HTTPS endpoint without embedded credentials.";
inline constexpr std::string_view kS3Saved =
    "S3 credentials saved in Windows Credential Manager. Create or unlock the vault next.";

// The result of status: state "new", "locked" or "ready", its message, and
// the snapshot count for "ready".
struct VaultStatus {
  std::string state;
  std::string message;
  std::optional<std::int64_t> snapshots;

  // {"state", "message"[, "snapshots"]}.
  nlohmann::ordered_json to_json() const;
};

// The running program's own path, and the folder that holds it.
Result<std::string> program_path();

class DesktopService {
 public:
  // `settings_path` empty: "ui-settings.json" in the program's folder.
  explicit DesktopService(std::string settings_path = {});

  // Checks and replaces the settings: kChooseFolder for an empty or blank
  // location, kZubNotFound for an archiver path that is blank or no existing
  // file, a refused s3:// location's text. `repo` is kept normalised, `zub`
  // absolute with links resolved, `codex` as given.
  Result<void> configure(std::string_view repo, std::string_view zub, std::string_view codex);

  // Writes the settings file: {"repo", "zub", "codex"}, two-space indent,
  // non-ASCII as \u escapes, no final line feed; through a temporary
  // ".ui-settings-XXXXXX.tmp" beside it, synchronised and renamed over it
  // (the temporary file removed when that fails). Creates the folder.
  Result<void> persist() const;

  // A Vault for the configured location and archiver, holding `password`.
  Result<Vault> vault(std::optional<std::string_view> password = std::nullopt) const;

  Result<VaultStatus> status() const;
  // {"recovery_key", "warning"}; never fails once `zub` created the vault.
  Result<nlohmann::ordered_json> create(std::string_view password, std::string_view confirmation);
  // {"message"}.
  Result<nlohmann::ordered_json> unlock(std::string_view password);
  Result<nlohmann::ordered_json> lock();
  // save_many's result for the file's conversations.
  Result<nlohmann::ordered_json> import_file(const std::string& path);
  // {"ok": true}.
  Result<nlohmann::ordered_json> check();
  // {"state", "message"}: missing, disabled, connected or different.
  Result<nlohmann::ordered_json> connection() const;
  // Registers this vault with Codex; {"message"}.
  Result<nlohmann::ordered_json> connect();
  Result<nlohmann::ordered_json> save_s3_credentials(std::string_view access_key, std::string_view secret_key,
                                                     std::string_view region, std::string_view endpoint = {},
                                                     std::string_view session_token = {});

  const std::string& settings_path() const { return settings_path_; }
  const std::string& repo() const { return repo_; }
  const std::string& zub() const { return zub_; }
  const std::string& codex() const { return codex_; }

  // Tests shorten the archiver's time limit with this.
  void set_engine_limits(const EngineLimits& limits) { limits_ = limits; }

 private:
  std::string settings_path_;
  std::string repo_, zub_, codex_;
  std::optional<EngineLimits> limits_;
};

}  // namespace zub::vault
