// RelayState: the application's one relay session and the state machine that
// serialises starting, code requests and stopping.
//
//   idle --start--> starting --ok--> connected --code--> code request --> connected
//                         \--fail--> idle      \--stop/lock/exit--> stopping --> idle
//
// A start while anything but idle is refused ("Already connected. Disconnect
// first."), after waiting out a stop in progress; a code request waits out a
// start; a stop, a lock and the exit wait out a start or a code request and
// then stop that session (a stop already under way is waited out as well).
// So at most one `connect` process lives at any time,
// and a stop is never lost. The lock is held only to look, take or store.
//
// Tooltip changes are posted to the main thread under the lock, so the icon
// follows the order of the state changes; the caller never waits for them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "util/error.h"
#include "vaultbridge/relay.h"

namespace vaultbridge {

class RelayState {
 public:
  // `set_connected(bool)` posts the tooltip change (called under the lock).
  explicit RelayState(std::function<void(bool connected)> set_connected);
  ~RelayState();

  // The view of the slot; a session answering a code request counts as live.
  RelayInfo info() const;
  bool connected() const { return info().connected; }

  // The three page operations; they block (the blocking pool).
  zub::Result<RelayInfo> start(const std::string& origin);
  zub::Result<std::string> new_code();
  // true when no session was live, else stop_relay's revoked flag.
  bool stop();

  // Refuses starts from now on and stops whatever lives, waiting for a start
  // or code request first. No tooltip change.
  void shut_down();

 private:
  enum class Phase { idle, starting, connected, code_request, stopping };
  // Waits until no start or code request runs; takes the session, if any.
  std::optional<Relay> take_for_stop(std::unique_lock<std::mutex>& lock, bool tooltip);
  void finish_stop(std::optional<Relay> relay, bool* revoked);
  // Runs helper I/O without the lock; an exception resets the phase to idle.
  template <class F>
  auto outside_lock(F&& work);

  std::function<void(bool)> set_connected_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::idle;
  std::optional<Relay> relay_;
  RelayInfo shown_;  // url and code of the live session, for info()
  bool shut_down_ = false;
};

}  // namespace vaultbridge
