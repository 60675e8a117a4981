/*
 * Entry point of the control commands. control claims the standard streams, ignores SIGPIPE,
 * parses the arguments and configures a DesktopService with the Codex path found by
 * discover_codex. It then hands connect to its own path and every other command to one_shot, whose
 * JSON is written with emit. connect blocks the stop signals before the relay session starts its
 * threads. If a signal ended the session, the session is destroyed and end_by ends the process
 * with that signal. Each failure leaves through fail, which writes the error line and gives exit
 * code 1.
 */
#include "vault/control.h"

#include <signal.h>
#include <unistd.h>

#include "util/platform.h"
#include "vault/codex.h"
#include "vault/control_args.h"
#include "vault/control_connect.h"
#include "vault/control_relay.h"
#include "vault/control_streams.h"
#include "vault/desktop_service.h"
#include "vault/files.h"
#include "vault/relay_http.h"

namespace zub::vault::control {
namespace {

using ordered = nlohmann::ordered_json;

void write_err(std::string_view text) {
  while (!text.empty()) {
    auto n = platform::current().write(STDERR_FILENO, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // A failed or zero-length write stops quietly, since standard error is itself the error
    // channel.
    if (!n.ok() || *n == 0) return;
    text.remove_prefix(*n);
  }
}

int fail(const Error& e) {
  write_err("error: " + e.message() + "\n");
  return 1;
}

// Ends the process with the signal that ended the session, as if it had
// arrived unhandled.
[[noreturn]] void end_by(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);
  // The stop signals are blocked (block_stop_signals), so raise only leaves the signal pending.
  // Unblocking then delivers it with the default action. _exit is reached only if that did not end
  // the process. For SIGINT (2), that gives 130.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + sig);
}

int connect(const DesktopService& service, const std::string& origin) {
  // before the relay's threads exist, so that they inherit the mask
  block_stop_signals();
  auto vault = service.vault();
  if (!vault.ok()) return fail(vault.error());
  auto session = make_relay_session(*vault, origin);
  auto end = run_session(*session, STDIN_FILENO, emit);
  // The session is destroyed here, because end_by never returns.
  session.reset();
  if (!end.ok()) return fail(end.error());
  if (end->signal != 0) end_by(end->signal);
  return 0;
}

Result<ordered> one_shot(DesktopService& service, const ControlArgs& args) {
  const std::string& c = args.command;
  // health needs no vault and never fails.
  if (c == "health") return health(args.origin);
  if (c == "status") return ZUB_TRY(service.status()).to_json();
  if (c == "lock") return service.lock();
  if (c == "codex-connect") return service.connect();
  if (c == "create") {
    const keychain::Secret password = read_secret();
    // Two Secrets are read in order from standard input: the password first, then the
    // confirmation.
    const keychain::Secret confirmation = read_secret();
    return service.create(password.view(), confirmation.view());
  }
  if (c == "unlock") {
    const keychain::Secret password = read_secret();
    return service.unlock(password.view());
  }
  if (c == "codex-status") {
    ordered out = ZUB_TRY(service.connection());
    out["found"] = !service.codex().empty();
    return out;
  }
  if (c == "import-file") {
    if (args.file.empty()) return Error::invalid_input(std::string(kChooseFile));
    const ordered saved = ZUB_TRY(service.import_file(args.file));
    const auto list = saved.find("conversations");
    // Reports only the count; a missing or non-array conversations value counts as 0.
    return ordered{{"imported", list != saved.end() && list->is_array() ? list->size() : 0}};
  }
  if (c == "files") {
    const Vault vault = ZUB_TRY(service.vault());
    files::FileStore store(vault);
    const nlohmann::json summary = ZUB_TRY(store.summary());
    ordered out;
    // Only these three keys are copied, in this order, and any missing one becomes null.
    for (const char* key : {"count", "bytes", "folder"}) out[key] = summary.value(key, nlohmann::json());
    return out;
  }
  return Error::invalid_input("unknown control command: " + c);
}

}  // namespace

ordered health(std::string_view origin) {
  auto answer = relay::health(origin);
  ordered out;
  out["reachable"] = answer.ok();
  out["enrollment_open"] = answer.ok() ? answer->value("enrollment_open", nlohmann::json()) : nlohmann::json();
  return out;
}

int control(const std::vector<std::string>& argv) {
  claim_streams();
  // a reader that went away fails the write instead of killing the process
  ::signal(SIGPIPE, SIG_IGN);
  const auto parsed = parse_control(argv);
  if (const auto* usage = std::get_if<cli::UsageError>(&parsed)) {
    write_err(usage->text);
    // Exit 2, with the usage text written unprefixed.
    return 2;
  }
  const ControlArgs& args = std::get<ControlArgs>(parsed);
  DesktopService service(args.settings);
  if (auto configured = service.configure(args.repo, args.zub, codex::discover_codex()); !configured.ok()) {
    return fail(configured.error());
  }
  // connect is handled here and never reaches one_shot.
  if (args.command == "connect") return connect(service, args.origin);
  auto result = one_shot(service, args);
  if (!result.ok()) return fail(result.error());
  if (auto written = emit(*result); !written.ok()) return fail(written.error());
  return 0;
}

}  // namespace zub::vault::control
