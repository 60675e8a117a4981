/*
 * Builds a Vault from a location and runs `zub backup` for it as a child process. engine first
 * assembles environment changes (password variables removed, state folder set, and for a bucket
 * vault the stored S3 credentials), then fetches the password, then starts the child under the
 * cleanup watcher's stop flag. Small scope guards zero the environment list, the parsed
 * credentials and the child's output; their destructors run on every return path.
 */
#include "vault/vault.h"

#include <sodium.h>

#include <fmt/format.h>

#include "util/platform.h"
#include "util/text.h"
#include "util/process/child.h"
#include "vault/canonical.h"
#include "vault/cleanup.h"
#include "vault/constants.h"
#include "vault/json_input.h"
#include "vault/location.h"

namespace zub::vault {
namespace {

using nlohmann::json;
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The variables a bucket vault's stored credentials may set; the environment's
// own values of them are never used.
constexpr std::string_view kS3Variables[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                             "AWS_REGION",        "AWS_DEFAULT_REGION",    "ZUB_S3_ENDPOINT"};

// Zeroes the whole capacity, not just the size, since bytes past the size may still hold earlier,
// longer contents.
void wipe(std::string& s) {
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

void wipe(json& v) {
  if (v.is_string()) {
    wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipe(e);
  }
}

// Wipes the secrets of a child's environment when the run is over.
struct WipedEnv {
  // Maps a name to a value; nullopt removes the variable from the child's environment.
  EnvChanges changes;
  ~WipedEnv() {
    for (auto& [name, value] : changes) {
      if (value) wipe(*value);
    }
  }
};

// Marks one child run for the signal watcher.
struct ChildRun {
  // Brackets one child run: child_started here, child_ended in the destructor, so an early return
  // still ends the count.
  ChildRun() { cleanup::child_started(); }
  ~ChildRun() { cleanup::child_ended(); }
};

std::string shown_name(const std::string& name) {
  std::string text = display_text(name);
  // Cuts at 60 bytes and adds "...", so a 100-byte name shows as 63 bytes.
  if (text.size() > 60) text = text.substr(0, 60) + "...";
  return text;
}

Result<std::string> state_base() {
  platform::Platform& p = platform::current();
  if (const auto v = p.getenv("LOCALAPPDATA"); v && !v->empty()) return *v;
  // XDG_STATE_HOME counts only when absolute; a relative value falls through to HOME, so
  // HOME=/home/u gives /home/u/.local/state.
  if (const auto v = p.getenv("XDG_STATE_HOME"); v && !v->empty() && v->front() == '/') return *v;
  if (const auto home = p.getenv("HOME"); home && !home->empty()) return *home + "/.local/state";
  return Error::not_found("cannot find a folder for the vault's local state: set HOME or XDG_STATE_HOME");
}

Result<void> add_s3_credentials(const Vault& vault, EnvChanges& env) {
  const auto entry = ZUB_TRY(keychain::Entry::make(std::string(S3_SERVICE), vault.repo()));
  const auto stored = ZUB_TRY(entry.read());
  if (!stored || stored->size() == 0) return Error::not_found(std::string(kNoS3Credentials));
  auto parsed = read_json(stored->view(), 4);
  // the reader's message never quotes the text, so no secret leaks through it
  if (!parsed.ok()) return Error::invalid_data("the stored S3 credentials are not valid JSON: " + parsed.error().message());
  json values = std::move(parsed).value();
  struct Wiper {
    json& v;
    ~Wiper() { wipe(v); }
  } wiper{values};
  if (!values.is_object()) return Error::invalid_data("the stored S3 credentials are not a JSON object");
  // All six names go in as removals first. A stored value appended later for the same name
  // overrides its removal, and a name absent from the object stays removed instead of taking the
  // environment's value.
  for (const auto name : kS3Variables) env.emplace_back(std::string(name), std::nullopt);
  for (auto& [name, value] : values.items()) {
    bool known = false;
    for (const auto allowed : kS3Variables) known = known || name == allowed;
    if (!known) {
      // shown_name bounds this name because it matches none of the list; the messages below print
      // the name raw because it does match.
      return Error::invalid_data("the stored S3 credentials name a variable that is not an S3 setting: " +
                                 shown_name(name));
    }
    if (!value.is_string()) return Error::invalid_data("the stored S3 credentials hold a value that is not a text: " + name);
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) return Error::invalid_data("the stored S3 credentials hold a NUL byte: " + name);
    env.emplace_back(name, text);
  }
  return ok();
}

}  // namespace

Result<Vault> Vault::make(std::string_view location, std::string zub, std::optional<std::string_view> password) {
  Vault v;
  v.repo_ = ZUB_TRY(normalize_repo(location));
  v.is_remote_ = is_bucket_location(v.repo_);
  if (v.is_remote_) {
    v.control_ = ZUB_TRY(state_base()) + "/ZUB-Talvo-Vault/state/" + identifier(v.repo_);
  } else {
    v.control_ = v.repo_;
  }
  v.zub_ = std::move(zub);
  if (password) v.password_ = keychain::Secret(*password);
  return v;
}

Result<keychain::Secret> Vault::password() const {
  keychain::Secret secret;
  if (password_.size() > 0) {
    secret = keychain::Secret(password_.view());
  } else {
    const auto entry = ZUB_TRY(keychain::Entry::make(std::string(SERVICE), repo_));
    auto stored = ZUB_TRY(entry.read());
    if (!stored || stored->size() == 0) return Error::not_found(std::string(kVaultLocked));
    secret = std::move(*stored);
  }
  // Checked for the given password and the keychain one alike, since either is sent as a single
  // line on standard input with one line feed appended in engine.
  if (secret.view().find_first_of("\r\n") != std::string_view::npos) {
    return Error::invalid_input(std::string(kPasswordNewline));
  }
  return secret;
}

Result<json> Vault::engine(const std::vector<std::string>& args, bool structured) const {
  WipedEnv env;
  env.changes = {{"ZUB_PASSWORD", std::nullopt},
                 {"ZUB_NEW_PASSWORD", std::nullopt},
                 {"ZUB_RECOVERY_KEY", std::nullopt},
                 {"ZUB_STATE_DIR", state_dir()}};
  // Runs before the password is read, so a bucket vault without credentials reports
  // kNoS3Credentials even when it is also locked.
  if (is_remote_) ZUB_TRY(add_s3_credentials(*this, env.changes));

  process::Command command{.program = zub_, .args = {"backup"}, .env = {}, .cwd = {}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.args.push_back("--password-stdin");
  if (structured) command.args.push_back("--json");

  keychain::Secret input = ZUB_TRY(password());
  input.append("\n");

  if (cleanup::stopping().load()) {
    cleanup::await_exit();
    return Error::other("the vault helper is stopping");
  }
  command.env = std::move(env.changes);
  struct GiveBack {
    WipedEnv& env;
    process::Command& command;
    // Declared after env, so it is destroyed first: the list is moved back from command.env before
    // WipedEnv's destructor wipes it, whatever process::run did.
    ~GiveBack() { env.changes = std::move(command.env); }
  } give_back{env, command};
  // An optional, so the run mark ends as soon as process::run returns rather than at the end of
  // the function.
  std::optional<ChildRun> run(std::in_place);
  const std::string sub = args.empty() ? std::string() : args.front();
  auto out = process::run(command, {.input = input.view(),
                                    .timeout = limits_.timeout,
                                    .grace = limits_.grace,
                                    .cancel = &cleanup::stopping()});
  run.reset();
  // A stop requested during the run takes precedence over the child's own result.
  if (cleanup::stopping().load()) {
    cleanup::await_exit();
    return Error::other("the vault helper is stopping");
  }
  if (!out.ok()) return std::move(out).take_error();
  // the output of init holds the recovery key: no copy stays behind but the parsed one
  struct WipeOutput {
    process::Output& o;
    ~WipeOutput() {
      wipe(o.out);
      wipe(o.err);
    }
  } wipe_output{*out};
  if (out->timed_out) {
    return Error::other(std::string(kZubTimedOut));
  }
  // Death by signal N becomes -N, so SIGKILL (9) gives exit -9; the message never includes
  // standard error.
  const int code = out->signal != 0 ? -out->signal : out->exit_code;
  if (code != 0) {
    return Error::other(fmt::format("ZUB operation {} failed (exit {}). Nonzero backup exits may have saved a "
                                    "partial snapshot; inspect locally.",
                                    sub, code));
  }
  if (!structured) return json{{"ok", true}};
  auto parsed = read_json(out->out);
  // A parse error keeps the parser's own message and gains the subcommand as context, such as
  // "reading the result of zub backup list".
  if (!parsed.ok()) return std::move(parsed.error()).context(fmt::format("reading the result of zub backup {}", sub));
  return std::move(parsed).value();
}

}  // namespace zub::vault
