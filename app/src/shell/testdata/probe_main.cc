// zub-backup-app-probe: the window shell with the probe page embedded and its
// titles on standard output, for the page probes of the window tests.
#include <signal.h>

#include <string>
#include <vector>

#include "shell/app.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  shell::run_app(std::vector<std::string>(argv + 1, argv + argc), {.print_page_titles = true});
}
