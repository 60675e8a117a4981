// The status-bar icon as the page commands see it: its tooltip only. The window
// shell binds it to its StatusNotifierItem; tests record the texts.
#pragma once

#include <string>

namespace commands {

class Tray {
 public:
  virtual ~Tray() = default;
  // Called on the main thread only (through TaskRuntime::run_on_main). Never
  // reports failure; without an icon it does nothing.
  virtual void set_tooltip(const std::string& text) = 0;
};

}  // namespace commands
