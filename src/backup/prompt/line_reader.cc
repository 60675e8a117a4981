/*
 * Reads secret lines byte by byte out of a fixed buffer, zeroing each buffer byte as it is copied
 * into the caller's SecretText, so no secret stays behind in the reader. read_all_lines drives
 * next_line to the end of input, checks UTF-8 and trims each line. The two trim functions apply
 * the stdin and prompt rules.
 */
#include "backup/prompt/line_reader.h"

#include <sodium.h>

#include <fmt/format.h>

#include "util/platform.h"
#include "util/text.h"

namespace backup::prompt {

LineReader::~LineReader() { sodium_memzero(buf_.data(), buf_.size()); }

zub::Result<bool> LineReader::next_line(SecretText& line, std::size_t max_bytes) {
  bool read_any = false;
  std::size_t count = 0;
  for (;;) {
    // Refills only when the buffer is used up; the filled part is zeroed again before the read
    // overwrites it.
    if (pos_ == len_) {
      if (at_end_) return read_any;
      sodium_memzero(buf_.data(), len_);
      pos_ = len_ = 0;
      auto n = zub::platform::current().read(fd_, buf_);
      if (!n.ok()) {
        line.clear();
        return std::move(n).take_error();
      }
      // A zero-byte read is end of input and is remembered, so later calls return false without
      // reading again.
      if (n.value() == 0) {
        at_end_ = true;
        return read_any;
      }
      len_ = n.value();
    }
    const char c = static_cast<char>(buf_[pos_]);
    buf_[pos_++] = 0;
    read_any = true;
    line.push_back(c);
    if (c == '\n') return true;
    // The line feed returns before this check, so max_bytes bytes plus a feed fit, and byte
    // max_bytes+1 fails.
    if (++count > max_bytes) {
      line.clear();
      return zub::Error::invalid_input(LONG_LINE);
    }
  }
}

zub::Result<std::vector<SecretText>> read_all_lines(LineReader& reader) {
  std::vector<SecretText> lines;
  SecretText line;
  for (;;) {
    line.clear();
    auto more = reader.next_line(line, MAX_LINE_BYTES);
    if (!more.ok()) {
      // the lines read so far are zeroed as the vector goes
      auto e = std::move(more).take_error();
      // Only the overlong-line error gets the option prefix; other errors pass through unchanged.
      if (e.message() == LONG_LINE) return zub::Error::invalid_input(fmt::format("--password-stdin: {}", LONG_LINE));
      return e;
    }
    if (!more.value()) return lines;
    if (!zub::is_utf8(line.view())) return zub::Error::invalid_data(NOT_UTF8);
    trim_stdin_line(line);
    lines.push_back(line);
  }
}

void trim_stdin_line(SecretText& line) {
  // One carriage return is dropped only when a line feed ended the line; then every remaining
  // trailing one goes, so `pw\r\r\n` gives `pw`.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
}

void trim_prompt_line(SecretText& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

}  // namespace backup::prompt
