// Password prompts of the terminal command line.
//
// With a controlling terminal the prompt is written to it and the entry read
// from it with echo turned off; echo is restored on every path, an interrupt
// (SIGINT, SIGTERM, SIGHUP) included, which then ends the process as the
// signal would. Without a terminal one line is read from standard input. The
// line end is not part of the entry. Not for concurrent use.
#pragma once

#include <string_view>

#include "util/error.h"
#include "util/keychain/keychain.h"

namespace zub::vault::cli {

// Fails when no line can be read (end of input: "no password was entered").
Result<keychain::Secret> prompt_password(std::string_view prompt);

// One line from the terminal `tty` with echo turned off (restored on every
// path, as above), after writing `prompt` to it when not empty.
Result<keychain::Secret> read_hidden(int tty, std::string_view prompt);

}  // namespace zub::vault::cli
