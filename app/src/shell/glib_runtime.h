// The page commands' task runtime and tray on the GLib main loop: blocking
// work on a thread pool, main-thread work through the default main context,
// events and tooltips to whatever window and status item are bound (nothing
// happens while none is).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/runtime.h"
#include "commands/tray.h"

namespace shell {

class GlibRuntime : public commands::TaskRuntime {
 public:
  // `max_threads` bounds the blocking pool; work beyond it waits its turn.
  explicit GlibRuntime(int max_threads = 64);
  ~GlibRuntime() override;

  void spawn_blocking(std::function<void()> work) override;
  void run_on_main(std::function<void()> work) override;
  void emit(const std::string& event, const commands::Value& payload) override;

  // Where events go (called on the main thread with the event and payload JSON).
  void bind_events(std::function<void(std::string_view, std::string_view)> sink) { sink_ = std::move(sink); }

 private:
  void* pool_;  // GThreadPool
  std::function<void(std::string_view, std::string_view)> sink_;
};

class GlibTray : public commands::Tray {
 public:
  void set_tooltip(const std::string& text) override {
    if (set_) set_(text);
  }
  void bind(std::function<void(const std::string&)> set) { set_ = std::move(set); }

 private:
  std::function<void(const std::string&)> set_;
};

}  // namespace shell
