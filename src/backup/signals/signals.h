// Ending `zub backup` by SIGTERM, SIGINT or SIGHUP without leaving a mess:
// the signals are blocked in every thread and one waiting thread takes them.
// It runs every registered cleanup (release a writer lock, give the terminal
// its echo back), then ends the process by the same signal's default action.
// Cleanups run on that ordinary thread, so they may take locks and do I/O.
#pragma once

#include <cstdint>
#include <functional>

namespace backup::signals {

// Blocks the three signals in the calling thread and starts the waiting
// thread. Call from the main thread before any other thread starts (threads
// inherit the mask; a thread started earlier could still be killed without
// cleanup). Later calls do nothing. Child processes started through the
// platform layer get an empty mask and default actions.
void start();

// Whether start() ran in this process.
bool started();

// A cleanup kept until the handle runs or drops it. Registering works whether
// or not start() ran; without it a signal simply ends the process as before.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::function<void()> action);
  Cleanup(Cleanup&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Cleanup& operator=(Cleanup&& other) noexcept;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // Drops the action without running it.
  ~Cleanup();

  // Runs the action now, unless a signal's cleanup already ran it, and drops
  // it. Atomic with respect to a signal: the action runs exactly once.
  void run_now() noexcept;

 private:
  void drop() noexcept;
  std::uint64_t id_ = 0;  // 0: nothing registered
};

}  // namespace backup::signals
