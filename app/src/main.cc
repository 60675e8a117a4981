// zub-backup-app: the desktop application's program. All of its logic lives in
// the libraries under app/src; this only picks the road and hands over the
// arguments: a scheduled headless run with "--run-plan", else the window.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/headless.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  // a closed pipe is an error to report, not the end of the program (children
  // start with SIGPIPE at its default again)
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--run-plan") != args.end()) return lib::app_main(args);
  shell::run_app(args);
}
