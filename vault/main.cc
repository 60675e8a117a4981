/*
 * Hands the arguments after the program name to the vault CLI.
 */
#include <string>
#include <vector>

#include "vault/vault_cli.h"

int main(int argc, char** argv) {
  return zub::vault::vault_cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
