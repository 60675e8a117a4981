#include "backup/prompt/echo_off.h"

#include <termios.h>
#include <unistd.h>

namespace backup::prompt {

EchoOff::EchoOff(int fd) {
  if (::isatty(fd) != 1) return;
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return;
  // registered before echo goes off, so no signal can find it off and unrecorded
  restore_ = signals::Cleanup([fd, saved] { ::tcsetattr(fd, TCSANOW, &saved); });
  struct termios attributes = saved;
  attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &attributes) != 0) {
    restore_ = signals::Cleanup();
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() { restore_.run_now(); }

}  // namespace backup::prompt
