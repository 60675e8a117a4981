// Test helpers for the page commands: a dispatcher on a LoopRuntime with a
// recording tray and event list, called as the page calls it.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commands/invoke.h"
#include "commands/loop_runtime.h"
#include "util/json_writer.h"

namespace commands::testing {

class RecordingTray : public Tray {
 public:
  void set_tooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// What a call answered: the value as compact text, or the error text.
struct Answer {
  bool ok = false;
  std::string value;  // compact JSON
  std::string error;
};

class Page {
 public:
  explicit Page(std::string program = "/usr/bin/zub-backup-app") : login_item(std::move(program)) {}
  ~Page() {
    dispatcher.on_exit();
    runtime.stop();
  }

  // Invokes on the main thread and waits for the one reply.
  Answer call(const std::string& command, const Value& args = Value::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto f = done->get_future();
    runtime.run_on_main([this, command, args, done] {
      dispatcher.invoke_handler(command, args, [this, done](zub::Result<Value> r) {
        // the reply comes on the main thread
        Answer a;
        a.ok = r.ok();
        if (!runtime.on_main()) a.error = "reply off the main thread";
        if (r.ok()) a.value = zub::json::write(r.value(), zub::json::kCompact).value();
        else a.error = r.error().message();
        done->set_value(a);
      });
    });
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return {false, "", "no reply"};
    return f.get();
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mu);
    return events_;
  }

  // Waits up to 60 s for `n` events.
  bool wait_events(std::size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::mutex events_mu;
  std::vector<std::pair<std::string, std::string>> events_;
  RecordingTray tray;
  LoginItem login_item;
  LoopRuntime runtime{[this](const std::string& e, const Value& p) {
    std::lock_guard lock(events_mu);
    events_.emplace_back(e, zub::json::write(p, zub::json::kCompact).value());
  }};
  Dispatcher dispatcher{{runtime, tray, login_item}};
};

}  // namespace commands::testing
