// A line reader over a file descriptor whose buffer is zeroed as it is
// consumed. Internal to the prompt component; tests read pipes through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backup/prompt/secret_text.h"
#include "util/error.h"

namespace backup::prompt {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Appends the next line to `line`, its line feed included when it has one.
  // Gives false at the end of input when no byte was read. More than
  // `max_bytes` before the line feed fails with kind invalid input, `line`
  // zeroed. The bytes are not checked for UTF-8 here.
  zub::Result<bool> next_line(SecretText& line, std::size_t max_bytes);

 private:
  int fd_;
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool at_end_ = false;
};

// The message of a line above the cap; `--password-stdin: ` prefixes it there.
inline constexpr const char* LONG_LINE = "a line of standard input is longer than 1 MiB";

// The longest line a secret may take, line feed not counted.
inline constexpr std::size_t MAX_LINE_BYTES = 1 << 20;
// The read error of bytes that are not UTF-8.
inline constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

// Every line up to the end of input, trimmed as stdin_lines promises.
zub::Result<std::vector<SecretText>> read_all_lines(LineReader& reader);

// Trailing carriage-return rules of stdin_lines (see prompt.h).
void trim_stdin_line(SecretText& line);
// Removes every trailing carriage return and line feed (secret).
void trim_prompt_line(SecretText& line);

}  // namespace backup::prompt
