#include <string>
#include <vector>

#include "vault/cli_commands.h"

int main(int argc, char** argv) {
  return zub::vault::cli::run_main(std::vector<std::string>(argv + 1, argv + argc));
}
