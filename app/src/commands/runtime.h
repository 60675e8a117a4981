// The task runtime of the page commands: a pool for blocking work and the main
// thread, behind an interface. The window shell binds it to the GLib main
// context; tests and the headless harness use LoopRuntime (loop_runtime.h).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace commands {

// Every JSON value that crosses to the page keeps its members in the order they
// were written (the records' declaration order, the vault helper's own order).
using Value = nlohmann::ordered_json;

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;

  // Runs `work` on a pool thread that may block on files, processes and the
  // keychain. Any thread may call. `work` is never run on the calling thread
  // inline.
  virtual void spawn_blocking(std::function<void()> work) = 0;

  // Runs `work` on the main thread (the one that delivers page calls), after
  // the work already queued there; from the main thread itself it may run at
  // once. Never blocks the caller on the main thread's work.
  virtual void run_on_main(std::function<void()> work) = 0;

  // Sends one event to the page ("run-finished"). Any thread may call; a
  // failure to deliver is the runtime's own affair.
  virtual void emit(const std::string& event, const Value& payload) = 0;
};

}  // namespace commands
