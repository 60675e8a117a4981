/*
 * Routes a control command's standard streams. claim_streams must run before emit for other output
 * to be kept off the result stream; until then emit writes to fd 1. read_secret takes one line
 * from standard input, hidden when it is a terminal. LineReader buffers reads of any descriptor
 * and splits them into lines, dropping over-long ones.
 */
#include "vault/control_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "util/json_writer.h"
#include "util/platform.h"
#include "vault/cli_prompt.h"

namespace zub::vault::control {
namespace {

// Where emit writes: fd 1 until claim_streams replaces it with its kept duplicate.
int g_out = STDOUT_FILENO;
bool g_claimed = false;

// Loops because a write may accept only part of the text; a write of zero bytes is reported as EIO
// rather than retried forever.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const std::size_t n =
        ZUB_TRY(platform::current().write(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    if (n == 0) return Error::from_errno(EIO);
    text.remove_prefix(n);
  }
  return ok();
}

}  // namespace

void claim_streams() {
  if (g_claimed) return;
  g_claimed = true;
  // Flushes both buffered layers first so text printed before the claim still reaches the real
  // standard output instead of following fd 1 to standard error.
  std::fflush(stdout);
  std::cout.flush();
  // close-on-exec: no child (zub, Codex) may write to the result stream
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // If the copy fails, emit keeps writing to fd 1 and nothing is redirected.
  if (kept < 0) return;
  g_out = kept;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

Result<void> emit(const nlohmann::ordered_json& value) {
  std::string line = ZUB_TRY(json::write(value, json::kSpaced));
  line += '\n';
  return write_all(g_out, line);
}

keychain::Secret read_secret() {
  // Typed at a terminal, the secret must not be echoed; the desktop's pipe
  // reads as before.
  if (::isatty(STDIN_FILENO)) {
    auto typed = cli::read_hidden(STDIN_FILENO, {});
    // A failed hidden read yields an empty secret, the same as a missing line.
    if (!typed.ok()) return keychain::Secret();
    std::string_view v = typed->view();
    while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    // A new Secret is built from the shorter view only when carriage returns were trimmed;
    // otherwise the Secret that was read is returned as it is.
    if (v.size() == typed->size()) return std::move(typed).value();
    return keychain::Secret(v);
  }
  keychain::Secret line;
  char c = 0;
  for (;;) {
    // Reads one byte at a time, so nothing after the line feed is taken from standard input.
    auto n = platform::current().read(STDIN_FILENO, {reinterpret_cast<std::uint8_t*>(&c), 1});
    if (!n.ok() || *n == 0) break;
    if (c == '\n') break;
    line.append({&c, 1});
  }
  // Clears the last byte read so no part of the secret stays in the local.
  c = 0;
  std::string_view v = line.view();
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (v.size() == line.size()) return line;
  return keychain::Secret(v);
}

std::optional<std::string> LineReader::take() {
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) {
      // Example with kMaxLine 65536: a 65546-byte line arriving in 4096-byte reads is cleared once
      // the buffer passes kMaxLine with no line feed, and dropping_ then discards the piece before
      // its line feed as well.
      if (buffer_.size() > kMaxLine) {
        buffer_.clear();
        dropping_ = true;
      }
      if (ended_ && !buffer_.empty()) {
        std::string rest = std::move(buffer_);
        buffer_.clear();
        if (dropping_) return std::nullopt;
        return rest;
      }
      return std::nullopt;
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    // A line is dropped either because its start was already discarded or because it arrived whole
    // but longer than kMaxLine.
    const bool too_long = dropping_ || line.size() > kMaxLine;
    dropping_ = false;
    if (too_long) continue;
    return line;
  }
}

void LineReader::fill() {
  if (ended_) return;
  char chunk[4096];
  auto n = platform::current().read(fd_, {reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
  // A failed read counts as end of input, like a zero read, so next stops instead of retrying.
  if (!n.ok() || *n == 0) {
    ended_ = true;
    return;
  }
  buffer_.append(chunk, *n);
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (auto line = take()) return line;
    if (at_end()) return std::nullopt;
    fill();
  }
}

}  // namespace zub::vault::control
