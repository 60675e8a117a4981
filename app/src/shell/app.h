// The windowed application: builds the shell in a fixed order (login item,
// dispatcher with its shared state, hooks, the Context on its own thread),
// then runs the GTK main loop with window "main" and the status-bar icon.
#pragma once

#include <string>
#include <vector>

namespace shell {

// Switches for test programs only; the shipped program uses the defaults.
struct AppOptions {
  // Every title the page sets is written to standard output as one line
  // "PAGE-TITLE <title>" (the page probes report through it).
  bool print_page_titles = false;
  // One more user script's source, run in the page's main frame after the
  // bridge's at the document's end (the end-to-end test drives the page so).
  std::string extra_script;
};

// Never returns: ends the process with 0 after a quit or the last close, or
// with 101 when the start fails ("error while building ZUB Backup: ..." when
// the window system cannot be reached). `args` are the words after the
// program name; "--minimized" among them starts with the window hidden.
[[noreturn]] void run_app(const std::vector<std::string>& args, const AppOptions& options = {});

}  // namespace shell
