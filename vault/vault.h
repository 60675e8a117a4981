// One conversation vault: a dedicated `zub backup` repository in a folder or
// under an S3 prefix, the `zub` program that drives it and optionally a
// password. The repository is never opened here: every action is one run of
// `zub backup ...` as a child process (engine).
//
// A Vault holds no open resource (callers make one per command, per MCP
// server or per relay session); it may be shared by threads, each operation
// taking the lock file on its own. Paths derived from `control`:
//   lock file      control + ".chat-lock"
//   state folder   control + ".state", handed to `zub` as ZUB_STATE_DIR
// For a folder vault `control` is the repository folder itself, so both sit
// beside it. For a bucket vault it is
//   <base>/ZUB-Talvo-Vault/state/<identifier of the location text>
// with <base> $LOCALAPPDATA when set, else $XDG_STATE_HOME (absolute), else
// ~/.local/state: a place the system does not clean up, since zub's state (and
// later the file store's copies) live there. That control path itself is
// never created, only its parent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/keychain/keychain.h"
#include "vault/lock.h"

namespace zub::vault {

inline constexpr std::string_view kVaultLocked = "Vault is locked. Run the unlock command in a terminal first.";
inline constexpr std::string_view kPasswordNewline = "Passwords cannot contain newlines.";
inline constexpr std::string_view kNoS3Credentials = "Configure S3 credentials in the setup window first.";
inline constexpr std::string_view kZubTimedOut = "ZUB timed out; inspect snapshots before retrying a write.";

// How long one `zub` run may take, and how long it gets to stop after SIGTERM
// before SIGKILL (a killed `zub` cannot delete its repository's writer lock).
struct EngineLimits {
  std::chrono::milliseconds timeout{180'000};
  std::chrono::milliseconds grace{10'000};
};

class Vault {
 public:
  // Normalises `location` (normalize_repo) and derives `control`. `zub` is a
  // path or a bare name looked up on PATH. An empty or missing password means
  // the keychain is asked at every run.
  static Result<Vault> make(std::string_view location, std::string zub,
                            std::optional<std::string_view> password = std::nullopt);

  Vault(Vault&&) noexcept = default;
  Vault& operator=(Vault&&) noexcept = default;

  // The normalised location: "s3://bucket/prefix" or an absolute folder path.
  // Also the keychain account of the vault's items.
  const std::string& repo() const { return repo_; }
  bool is_remote() const { return is_remote_; }
  const std::string& control() const { return control_; }
  const std::string& zub() const { return zub_; }
  std::string lock_path() const { return control_ + ".chat-lock"; }
  std::string state_dir() const { return control_ + ".state"; }

  // The password given at construction, else the keychain item (SERVICE,
  // repo()) read afresh. Nothing or an empty value: kVaultLocked. A line feed
  // or carriage return: kPasswordNewline. A failing keychain: its own text.
  Result<keychain::Secret> password() const;

  // Runs `zub backup <args...> --password-stdin [--json]` with the password on
  // standard input, ZUB_PASSWORD, ZUB_NEW_PASSWORD and ZUB_RECOVERY_KEY
  // removed from the environment and ZUB_STATE_DIR set to state_dir(). A
  // bucket vault first reads its S3 credentials (S3_SERVICE, repo()); missing
  // or empty: kNoS3Credentials, before the password is asked. They replace
  // AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION,
  // AWS_DEFAULT_REGION and ZUB_S3_ENDPOINT of the environment; a stored name
  // outside that list is refused.
  // Result: the JSON value of standard output when `structured`, else
  // {"ok": true}. Failures: kZubTimedOut after limits().timeout (SIGTERM, then
  // SIGKILL after the grace; always reaped); "ZUB operation {sub} failed
  // (exit {code}). ..." for every non-zero exit (3 included; -N for death by
  // signal N), the child's standard error not shown; the system's text when
  // the program cannot start.
  Result<nlohmann::json> engine(const std::vector<std::string>& args, bool structured = false) const;

  // The vault lock (see lock.h), at lock_path().
  Result<VaultLock> locked() const { return VaultLock::take(lock_path()); }

  const EngineLimits& limits() const { return limits_; }
  // Tests shorten the time limit with this.
  void set_limits(const EngineLimits& limits) { limits_ = limits; }

 private:
  Vault() = default;

  std::string repo_;
  bool is_remote_ = false;
  std::string control_;
  std::string zub_;
  keychain::Secret password_;
  EngineLimits limits_;
};

}  // namespace zub::vault
