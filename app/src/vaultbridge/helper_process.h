// A started vault helper with pipes to its three standard streams, for the
// one command that keeps running (`connect`) and for one-shot commands alike.
//
// From the start a thread drains standard error and keeps its last 64 KiB, so
// a helper that writes much there never blocks; the session's error texts are
// made from that tail. Destroying a process that still runs closes its pipes,
// ends it (SIGTERM, then SIGKILL after a grace period) and reaps it.
//
// Threads: one owner at a time; the drain thread is internal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/process/child.h"

namespace vaultbridge {

class HelperProcess {
 public:
  // How much of standard error is kept.
  static constexpr std::size_t kErrorTailBytes = 64 * 1024;
  // The longest line of standard output that is read; a longer one is
  // "the vault helper returned something unexpected".
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Starts `command`; the system's reason on failure.
  static zub::Result<HelperProcess> start(const zub::process::Command& command);

  HelperProcess(HelperProcess&&) noexcept;
  HelperProcess& operator=(HelperProcess&&) noexcept;
  ~HelperProcess();

  pid_t pid() const;

  // Writes all of `bytes` to standard input; the system's text on failure
  // ("Broken pipe (os error 32)" once the helper has gone).
  zub::Result<void> write_input(std::string_view bytes);
  void close_input();

  // Reads up to and including the next line feed from standard output through
  // an 8 KiB buffer. Empty with `at_end` when the stream ended before a byte;
  // a line without a final line feed when it ended inside one.
  struct Line {
    std::string text;
    bool at_end = false;
  };
  zub::Result<Line> read_output_line();

  // Waits for the helper to exit (nothing is sent to it); ignores failures.
  void wait();

  // After wait(): waits for the drain to reach the end of standard error and
  // answers the kept tail (trimmed at the front to a whole UTF-8 sequence).
  std::string error_tail();

  // Whether the helper still runs (not yet reaped).
  bool running() const;

 private:
  struct State;
  explicit HelperProcess(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vaultbridge
