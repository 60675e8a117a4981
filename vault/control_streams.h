// The standard streams of a control command. Its standard output carries only
// result and event lines: claim_streams keeps the real one for emit and sends
// everything else the process (or a library in it) would print there to
// standard error. Secrets arrive on standard input, one a line. Main thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/keychain/keychain.h"

namespace zub::vault::control {

// Keeps a close-on-exec copy of standard output for emit and points fd 1 at
// standard error. Later calls do nothing.
void claim_streams();

// `value` as one line: ", " and ": " between items, non-ASCII as it is, then a
// line feed, written at once to the kept standard output (fd 1 before
// claim_streams).
Result<void> emit(const nlohmann::ordered_json& value);

// The next line of standard input without the carriage returns and line feeds
// at its end; a missing line reads as "".
keychain::Secret read_secret();

// The lines of a file descriptor, for a reader that polls it itself. A line
// longer than kMaxLine is dropped whole.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A buffered line without its line feed, or the last unterminated piece once
  // the input ended; nothing when no whole line is buffered.
  std::optional<std::string> take();
  // The input ended (or failed) and nothing is left to take.
  bool at_end() const { return ended_ && buffer_.empty(); }
  // One read of what is there (blocks when nothing is).
  void fill();
  // take, filling until a line or the end comes.
  std::optional<std::string> next();

  int fd() const { return fd_; }

  static constexpr std::size_t kMaxLine = 64 * 1024;

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
  bool dropping_ = false;  // inside the rest of an over-long line
};

}  // namespace zub::vault::control
