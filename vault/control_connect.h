// The `connect` session: one relay connection held open while the desktop
// application writes session lines on standard input.
//
// Events (one JSON line each, through `emit`): {"event": "connected", "url",
// "code"} once the start succeeded; {"event": "code", "code"} or
// {"event": "error", "message"} for each "new-code" line; {"event":
// "stopped", "revoked"} always last, also after a failed start. Lines are
// compared with surrounding white space removed: "new-code" asks for a new
// pairing, "stop" ends the session, others are ignored; the end of the input
// and SIGTERM, SIGHUP or SIGINT end it as "stop" does. The connection's stop
// waits for the vault request in flight, so nothing of it is left behind when
// the process exits.
//
// Main thread only: the signals are blocked in the calling thread before the
// relay's threads exist (they inherit the mask) and read from a signalfd.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault::control {

// The three calls of a relay connection that a session makes.
class RelaySession {
 public:
  virtual ~RelaySession() = default;
  // {"url", "code"}.
  virtual Result<nlohmann::json> start() = 0;
  // An object with "code".
  virtual Result<nlohmann::json> new_pairing() = 0;
  // {"revoked": bool}.
  virtual nlohmann::json stop() = 0;
};

using Emit = std::function<Result<void>(const nlohmann::ordered_json&)>;

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread; call before the
// session's object starts any thread.
void block_stop_signals();

// How a session ended: 0 for a "stop" line or the end of the input, else the
// stop signal that ended it (for the caller to end the process with).
struct SessionEnd {
  int signal = 0;
};

// Runs the session over `input_fd` (block_stop_signals must have run). A
// failed start is returned after the "stopped" event.
Result<SessionEnd> run_session(RelaySession& session, int input_fd, const Emit& emit);

}  // namespace zub::vault::control
