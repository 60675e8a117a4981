// zub-backup-app-e2e: the window shell with the real page and one more user
// script, read from the file after "--e2e-script", that clicks through the
// page and reports its steps as page titles on standard output. Never
// installed: the shipped program carries no automation.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--e2e-script" && i + 1 < argc) script_path = argv[++i];
    else args.emplace_back(argv[i]);
  }
  std::ifstream in(script_path);
  std::stringstream source;
  source << in.rdbuf();
  if (script_path.empty() || !in || source.str().empty()) {
    std::fprintf(stderr, "usage: zub-backup-app-e2e --e2e-script FILE [ARGS...]\n");
    return 2;
  }
  shell::run_app(args, {.print_page_titles = true, .extra_script = source.str()});
}
