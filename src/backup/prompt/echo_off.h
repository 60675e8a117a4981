// Terminal echo control for the password prompt. Internal to the prompt
// component, its only user; terminal calls stay here rather than in the shared
// platform layer.
#pragma once

#include "backup/signals/signals.h"

namespace backup::prompt {

// While alive, echo is off on `fd` (only the ECHO local mode is cleared). Once
// `signals::start` ran, SIGINT, SIGTERM and SIGHUP meanwhile put the saved
// attributes back before the signal ends the process.
class EchoOff {
 public:
  // Does nothing when `fd` is no terminal or its attributes cannot be read.
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool is_active() const { return active_; }

 private:
  bool active_ = false;
  signals::Cleanup restore_;
};

}  // namespace backup::prompt
