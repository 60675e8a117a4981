// The control commands of `zub-vault`, through which the desktop application
// drives the vault: one process per action, secrets on standard input, one
// JSON result line on standard output (or, for `connect`, event lines), an
// "error: <message>" line on standard error with exit 1, a usage error with
// exit 2. Nothing else reaches standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zub::vault::control {

inline constexpr std::string_view kChooseFile = "Choose a file to import.";

// Runs one control command (`argv` without the program name); returns the
// exit code. A `connect` ended by a stop signal ends the process with it.
int control(const std::vector<std::string>& argv);

// GET <origin>/health within 10 s, redirects not followed:
// {"reachable", "enrollment_open"}. An origin the relay client refuses, a
// failure, a status outside 2xx or a body that is not a JSON object give
// reachable false and enrollment_open null (nothing is fetched for a refused
// origin). Never fails.
nlohmann::ordered_json health(std::string_view origin);

}  // namespace zub::vault::control
