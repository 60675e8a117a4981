// zub-backup-app: the desktop application's program. All of its logic lives in
// the libraries under app/src; this only hands over the arguments.
#include <string>
#include <vector>

#include "lib/headless.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return lib::app_main(args);
}
