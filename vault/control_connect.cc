/*
 * Runs the connect session. The stop signals are blocked early, then read through a signalfd that
 * run_session polls together with the input descriptor. Complete lines are taken from a LineReader
 * and mapped to asks: each "new-code" asks the RelaySession for a pairing and emits the result. A
 * "stop" line, the end of the input, a signal, a poll error or a failed emit ends the loop. Once
 * the signalfd exists, every way out, a failed start included, calls session.stop() and emits the
 * "stopped" event.
 */
#include "vault/control_connect.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "vault/control_streams.h"

namespace zub::vault::control {
namespace {

using ordered = nlohmann::ordered_json;

// Both the mask set by block_stop_signals and the signalfd use this set, so a signal added here is
// blocked as well as read.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, sig);
  return set;
}

// An empty or all-white line trims to "", which ask_of treats as nothing.
std::string trimmed(const std::string& s) {
  const std::size_t start = s.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string::npos) return {};
  const std::size_t end = s.find_last_not_of(" \t\n\v\f\r");
  return s.substr(start, end - start + 1);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What one session line asks for.
enum class Ask { nothing, pairing, stop };

// A missing key or a non-object gives a JSON null, so an event carries null instead of the lookup
// failing.
nlohmann::json field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nlohmann::json() : *it;
}

// Matching is exact after trimming, so "NEW-CODE" asks for nothing.
Ask ask_of(const std::string& line) {
  const std::string word = trimmed(line);
  if (word == "new-code") return Ask::pairing;
  if (word == "stop") return Ask::stop;
  return Ask::nothing;
}

// False when nobody reads the events any more: the session ends then.
bool pair_again(RelaySession& session, const Emit& emit) {
  // A failed pairing becomes an "error" event and the session goes on; only a failed emit stops
  // it.
  auto pairing = session.new_pairing();
  ordered event;
  if (pairing.ok()) {
    event["event"] = "code";
    event["code"] = field(*pairing, "code");
  } else {
    event["event"] = "error";
    event["message"] = pairing.error().message();
  }
  return emit(event).ok();
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<SessionEnd> run_session(RelaySession& session, int input_fd, const Emit& emit) {
  const sigset_t set = stop_signals();
  // A signalfd only receives signals that are blocked, otherwise their default action would end
  // the process first; this is why block_stop_signals must have run.
  Fd signals{::signalfd(-1, &set, SFD_CLOEXEC)};
  if (signals.fd < 0) return Error::from_errno(errno);

  const auto stopped = [&] {
    const nlohmann::json r = session.stop();
    const nlohmann::json revoked = field(r, "revoked");
    ordered event;
    event["event"] = "stopped";
    // Anything but a JSON true, a null from a missing key included, is reported as false; emit's
    // result is dropped because nothing follows this event.
    event["revoked"] = revoked.is_boolean() && revoked.get<bool>();
    (void)emit(event);
  };

  auto started = session.start();
  if (!started.ok()) {
    stopped();
    return started.error();
  }
  ordered connected;
  connected["event"] = "connected";
  connected["url"] = field(*started, "url");
  connected["code"] = field(*started, "code");
  SessionEnd end;
  // If the connected event cannot be written, the loop is skipped but the connection is still
  // stopped below.
  bool running = emit(connected).ok();

  LineReader input(input_fd);
  while (running) {
    // Every complete line already buffered is drained before polling, since poll only reports data
    // that has not been read yet.
    while (running) {
      auto line = input.take();
      if (!line) break;
      const Ask ask = ask_of(*line);
      if (ask == Ask::stop) running = false;
      if (ask == Ask::pairing) running = pair_again(session, emit);
    }
    if (!running || input.at_end()) break;
    pollfd fds[2] = {{signals.fd, POLLIN, 0}, {input_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // An interrupted poll is retried; any other poll error ends the session with signal 0.
      if (errno == EINTR) continue;
      break;
    }
    // The signal is checked before the input, so when both are ready the signal ends the session;
    // a short read leaves the signal at 0 and the loop goes on.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        end.signal = static_cast<int>(info.ssi_signo);
        break;
      }
    }
    // Hang-up and error states also call fill, so the reader can see the end of the input and
    // at_end can stop the loop.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) input.fill();
  }
  stopped();
  return end;
}

}  // namespace zub::vault::control
