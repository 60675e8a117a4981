/*
 * Reads the command line and either hands the plan id after "--run-plan" to run_scheduled_plan or
 * reports on stderr a start it cannot serve.
 */
#include "lib/headless.h"

#include <unistd.h>

#include <algorithm>

#include "lib/run_plan.h"

namespace lib {

namespace {
// Writes straight to fd 2; a short or failed write is ignored.
void say(const std::string& line) { (void)!::write(2, line.data(), line.size()); }
}  // namespace

int app_main(const std::vector<std::string>& args) {
  const auto it = std::find(args.begin(), args.end(), "--run-plan");
  if (it != args.end()) {
    if (it + 1 == args.end()) {
      say("--run-plan needs a plan id\n");
      return 2;
    }
    return run_scheduled_plan(*(it + 1));
  }
  say("error: the window of zub-backup-app is not part of this build yet; use --run-plan ID\n");
  return 1;
}

}  // namespace lib
