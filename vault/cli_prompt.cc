/*
 * Prompts for a password and returns it as a keychain::Secret. prompt_password opens the
 * controlling terminal and, when there is none, reads one line from standard input with no prompt.
 * read_hidden saves the terminal settings, installs restore_and_reraise for SIGINT, SIGTERM and
 * SIGHUP, turns echo off, reads with read_line, then restores the settings and the old handlers.
 * The g_ variables are the state shared with the signal handler, so only one prompt may be in
 * progress at a time.
 */
#include "vault/cli_prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace zub::vault::cli {
namespace {

// What the signal handler needs to put the terminal back.
int g_tty = -1;
struct termios g_saved;
// Set only while echo is off, so the handler never applies settings outside that window.
volatile sig_atomic_t g_echo_off = 0;

void restore_and_reraise(int sig) {
  // Restores echo, then re-raises the signal with its default action so the process ends as the
  // signal would.
  if (g_echo_off) ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Reads up to a line feed; the entry goes straight into a Secret so no copy
// of it is left in a released buffer.
Result<keychain::Secret> read_line(int fd) {
  keychain::Secret entry;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno).context("reading the password");
    if (n == 0) {
      // End of input fails only before any character; a partial line is returned. An empty line
      // before the line feed gives an empty Secret, not an error.
      if (entry.size() == 0) return Error::unexpected_eof("no password was entered");
      return entry;
    }
    if (c == '\n') return entry;
    entry.append(std::string_view(&c, 1));
  }
}

}  // namespace

Result<keychain::Secret> read_hidden(int tty, std::string_view prompt) {
  struct termios saved;
  // Not a terminal: no prompt is written and the line is read as is.
  if (::tcgetattr(tty, &saved) != 0) return read_line(tty);
  g_tty = tty;
  g_saved = saved;
  struct sigaction act = {}, old_int, old_term, old_hup;
  act.sa_handler = restore_and_reraise;
  ::sigemptyset(&act.sa_mask);
  ::sigaction(SIGINT, &act, &old_int);
  ::sigaction(SIGTERM, &act, &old_term);
  ::sigaction(SIGHUP, &act, &old_hup);
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the line feed, so the cursor moves on after the hidden entry.
  quiet.c_lflag |= ECHONL;
  if (!prompt.empty()) (void)!::write(tty, prompt.data(), prompt.size());
  // The flag is raised before the switch, so a signal arriving during it still restores the
  // settings.
  g_echo_off = 1;
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  Result<keychain::Secret> entry = read_line(tty);
  ::tcsetattr(tty, TCSAFLUSH, &saved);
  g_echo_off = 0;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  g_tty = -1;
  return entry;
}

Result<keychain::Secret> prompt_password(std::string_view prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Without a controlling terminal no prompt is written.
  if (tty < 0) return read_line(STDIN_FILENO);
  Result<keychain::Secret> entry = read_hidden(tty, prompt);
  ::close(tty);
  return entry;
}

}  // namespace zub::vault::cli
