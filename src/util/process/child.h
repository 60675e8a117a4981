// Child processes with piped standard streams.
//
// A program is started from an argument vector, never through a shell, so no
// argument is ever split, quoted or expanded. Secrets go to a child only as the
// bytes of its standard input, which is closed after them. Both outputs are
// drained with poll(2) while the child runs, so a child that fills one pipe while
// the other is being read never stalls. Every child that was started is reaped:
// a failure after the start (a write, read or wait error, a timeout, an output
// over its cap) sends SIGTERM, then SIGKILL after the grace period, and waits.
//
// Threads: any thread may start and drive its own children; a Child belongs to
// the thread that drives it. SIGPIPE is blocked on the calling thread while it
// writes, so a child that exits without reading gives the write's own error
// ("Broken pipe (os error 32)") instead of killing the caller.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zub::process {

// What to start.
struct Command {
  // A path, or a bare name (no "/") looked up on PATH.
  std::string program;
  // argv[1..]; argv[0] is `program` as given.
  std::vector<std::string> args;
  // Changes to the parent's environment, applied in order: a value sets the
  // variable, nullopt removes it. Empty: the environment is inherited unchanged.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Working folder of the child; empty: the parent's.
  std::string cwd;
};

// How to drive a started child to its end.
struct Options {
  // Written to standard input, which is then closed (at once when empty). The
  // caller owns (and zeroes) the bytes; the runner keeps no copy.
  std::string_view input;
  // Ends the child (SIGTERM, then SIGKILL after `grace`) when it runs longer;
  // the Output then has `timed_out` set. None: no time limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds grace{2000};
  // When set and true, the child is ended as on a timeout (checked every 50 ms).
  const std::atomic<bool>* cancel = nullptr;
  // A stream that grows beyond this ends the child and the call fails.
  std::size_t max_output_bytes = std::size_t{256} << 20;
};

// What a child left behind.
struct Output {
  std::string out;     // all of standard output, raw bytes
  std::string err;     // all of standard error, raw bytes
  int exit_code = -1;  // 0..255 when it exited, -1 when a signal ended it
  int signal = 0;      // the signal that ended it, 0 when it exited
  bool timed_out = false;  // ended by `timeout` or `cancel`
};

// A running child with pipes to its three standard streams. Destroying one that
// still runs ends it (SIGTERM, grace, SIGKILL) and reaps it.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes the input, closes standard input, drains both outputs and waits for
  // the end. A failure of a write, read or wait ends and reaps the child and
  // is returned as the system's text (e.g. "Broken pipe (os error 32)").
  Result<Output> communicate(const Options& options = {});

  // Sends SIGTERM, waits up to `grace`, then SIGKILL; always reaps. Returns the
  // wait status the child ended with (as waitpid gives it).
  int terminate(std::chrono::milliseconds grace);

  // For a child that keeps running and is spoken with line by line: hands the
  // three pipe ends to the caller, who owns and closes them from now on. The
  // Child keeps the process: wait, terminate and destruction still reap it.
  struct Pipes {
    int in = -1, out = -1, err = -1;
  };
  Pipes release_pipes();

  // Waits for the child to exit without signalling it; the wait status.
  Result<int> wait();

 private:
  friend Result<Child> start(const Command& command);
  Child() = default;
  void close_pipes();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Starts the program with all three standard streams on pipes. Fails with the
// system's reason ("No such file or directory (os error 2)", "Permission
// denied (os error 13)" for a folder, ...) and leaves no child behind.
Result<Child> start(const Command& command);

// Writes all of `bytes` to a pipe with SIGPIPE held off this thread: a reader
// that has gone gives "Broken pipe (os error 32)".
Result<void> write_all(int fd, std::string_view bytes);

// start + communicate.
Result<Output> run(const Command& command, const Options& options = {});

}  // namespace zub::process
