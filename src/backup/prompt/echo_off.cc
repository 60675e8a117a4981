#include "backup/prompt/echo_off.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace backup::prompt {

namespace {

// Read by the signal handler: written only while the handlers are not installed.
int saved_fd = -1;
struct termios saved_attributes;
struct sigaction old_int;
struct sigaction old_term;

void restore_and_die(int sig) {
  // async-signal-safe calls only
  ::tcsetattr(saved_fd, TCSANOW, &saved_attributes);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // delivered with the default action as soon as this handler returns
  ::raise(sig);
}

}  // namespace

EchoOff::EchoOff(int fd) {
  if (::isatty(fd) != 1) return;
  struct termios attributes;
  if (::tcgetattr(fd, &attributes) != 0) return;
  saved_fd = fd;
  saved_attributes = attributes;
  struct sigaction handler {};
  handler.sa_handler = restore_and_die;
  ::sigemptyset(&handler.sa_mask);
  ::sigaddset(&handler.sa_mask, SIGINT);
  ::sigaddset(&handler.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &handler, &old_int);
  ::sigaction(SIGTERM, &handler, &old_term);
  attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &attributes) != 0) {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(saved_fd, TCSANOW, &saved_attributes);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
}

}  // namespace backup::prompt
