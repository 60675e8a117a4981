// The `main` entry of `zub-vault`: parses the command line (cli_args.h), runs
// the command against the vault and prints its result. Results go to standard
// output as JSON indented by two spaces (non-ASCII as it is); a failure is
// "Error: <message>" on standard error with exit 1; a usage error exits 2.
// Passwords are read by cli_prompt.h, never taken from the arguments, and the
// recovery key is written to standard output only.
#pragma once

#include <string>
#include <vector>

namespace zub::vault::cli {

inline constexpr std::string_view kRepoExists = "Repository path already exists; use unlock for an existing vault.";
inline constexpr std::string_view kPasswordsDiffer = "Passwords did not match.";
inline constexpr std::string_view kEmptyPassword = "Enter the vault password.";
inline constexpr std::string_view kKeyNotSaved =
    "Vault was created, but its password could not be saved. Keep your recovery key and retry unlock.";
inline constexpr std::string_view kNoSavedPassword = "No saved password was found in the OS credential store.";

// `argv` without the program name; returns the exit code.
int run_main(const std::vector<std::string>& argv);

}  // namespace zub::vault::cli
