// Secret input of `zub backup`: the lines of standard input (--password-stdin),
// and one secret from an environment variable or a prompt with echo off.
//
// Both read the one shared standard input through one process-wide buffer, so a
// prompt takes exactly one line and leaves the rest for the next. Every byte of
// a secret lives in a SecretText and is zeroed when released; so is the shared
// buffer once a line has been taken out of it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "backup/prompt/secret_text.h"
#include "util/error.h"

namespace backup::prompt {

// Every line of standard input, read to its end: a final line feed is removed
// and, only when there was one, a carriage return before it; then every further
// trailing carriage return. Blanks stay; an empty line is kept as an empty text;
// a last line without a line feed is kept whole. Not UTF-8, a read error or a
// line above 1 MiB ends the read with an error, and everything read is
// zeroed.
zub::Result<std::vector<SecretText>> stdin_lines();

// The value of `variable` when it is set and UTF-8 (unchanged, an empty value
// included). Otherwise writes `prompt` on standard error, switches echo off when
// standard input is a terminal, reads one line, writes a line feed on standard
// error and returns the line without its trailing carriage returns and line
// feeds. The terminal gets its old attributes back before this returns, and
// also when SIGINT or SIGTERM ends the process at the prompt.
zub::Result<SecretText> secret(std::string_view prompt, std::string_view variable);

}  // namespace backup::prompt
