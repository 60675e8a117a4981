// Terminal echo control for the password prompt. Internal to the prompt
// component, its only user; terminal calls stay here rather than in the shared
// platform layer.
#pragma once

namespace backup::prompt {

// While alive, echo is off on `fd` (only the ECHO local mode is cleared). SIGINT
// and SIGTERM meanwhile put the saved attributes back and then end the process
// by the signal's default action. One at a time per process.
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
};

}  // namespace backup::prompt
