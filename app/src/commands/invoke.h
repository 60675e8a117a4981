// The page commands: one dispatcher for the 24 names the page calls.
//
// `invoke_handler` is called on the main thread with the command name and its
// arguments. Eight commands run there and then (get_state, update_plan,
// delete_plan, run_now, history, autostart_get, autostart_set, relay_state);
// the other sixteen run their work on the runtime's blocking pool. Either way
// `reply` is called exactly once, on the main thread: with the JSON value, or
// with an error whose message() is the text the page shows. An unknown name
// is refused with "unknown command NAME".
//
// The dispatcher owns the relay session (at most one `zub-vault connect`) and
// the set of page-started runs. It must outlive every task it started: the
// owner calls on_exit() and then stops the runtime before destroying it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "commands/login_item.h"
#include "commands/runtime.h"
#include "commands/tray.h"
#include "util/error.h"

namespace commands {

// What the dispatcher reaches; all of it outlives the dispatcher.
struct Context {
  TaskRuntime& runtime;
  Tray& tray;
  LoginItem& login_item;
};

class Dispatcher {
 public:
  explicit Dispatcher(Context context);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  using Reply = std::function<void(zub::Result<Value>)>;

  // Main thread only. `args` is the page's argument object (any other value is
  // read as an object without keys). Members are read in the order written, so
  // parse the page's text with nlohmann::ordered_json.
  void invoke_handler(std::string_view command, const Value& args, Reply reply);

  // Whether a relay session is live (the window's close hook hides instead of
  // closing then). Any thread.
  bool relay_connected() const;

  // The exit hook: stops the relay session, waiting for one that is still
  // starting or answering a code request, and refuses new ones. Blocks the
  // calling thread (the main thread at exit) until the `zub-vault` process has
  // ended; needs nothing from the main loop.
  void on_exit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace commands
