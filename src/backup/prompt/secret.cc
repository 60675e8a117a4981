/*
 * Gets one secret. It comes from the environment variable when that is set and valid UTF-8.
 * Otherwise a prompt goes to standard error and one line is read from the shared standard input
 * with echo off.
 */
#include <algorithm>
#include <cstdio>

#include "backup/prompt/echo_off.h"
#include "backup/prompt/prompt.h"
#include "backup/prompt/shared_stdin.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup::prompt {

namespace {

void write_err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

zub::Result<SecretText> secret(std::string_view prompt, std::string_view variable) {
  if (auto value = zub::platform::current().getenv(std::string(variable))) {
    SecretText text(*value);
    const bool usable = zub::is_utf8(text.view());
    // the environment copy is ours to wipe; the process environment is not
    std::fill(value->begin(), value->end(), '\0');
    // A value that is not UTF-8 is wiped and ignored, and the prompt is used instead.
    if (usable) return text;
  }
  write_err(prompt);
  auto& in = shared_stdin();
  // The lock keeps other readers of the shared standard input out until the whole line is taken.
  const std::lock_guard lock(in.mutex);
  SecretText line;
  {
    // The scope closes before the line feed is written, so echo is back on first; an early error
    // return also passes through the destructor that restores it.
    const EchoOff echo_off(0);
    auto more = in.reader.next_line(line, MAX_LINE_BYTES);
    if (!more.ok()) return std::move(more).take_error();
  }
  // Replaces the line feed the user typed, which was not echoed.
  write_err("\n");
  if (!zub::is_utf8(line.view())) return zub::Error::invalid_data(NOT_UTF8);
  trim_prompt_line(line);
  return line;
}

}  // namespace backup::prompt
