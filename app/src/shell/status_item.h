// The status-bar icon: an own StatusNotifierItem on the session bus with a
// dbusmenu menu of two items, "open" and "quit". The item registers with
// org.kde.StatusNotifierWatcher, again whenever a watcher appears; no watcher
// is not an error. A left click (Activate) calls `activate`; the host opens
// the menu on its secondary click. Main thread only; the hooks run on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace shell {

class StatusItem {
 public:
  struct Hooks {
    std::function<void()> activate;                // left click on the icon
    std::function<void(std::string_view)> menu;    // the chosen item's id
  };

  // Exports the item and its menu and asks for the item's bus name. Fails
  // when the session bus cannot be reached or an object cannot be exported.
  static zub::Result<std::unique_ptr<StatusItem>> create(const std::vector<std::uint8_t>& icon_rgba, Hooks hooks);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Replaces the tooltip's title and tells the host; never fails.
  void set_tooltip(std::string text);

  // The item's bus name ("org.kde.StatusNotifierItem-PID-1").
  const std::string& bus_name() const;

  struct State;

 private:
  explicit StatusItem(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace shell
