// The one entry of the backup command line.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

// Parses and runs `zub backup ARGS...` (the arguments after `backup`), writing
// its own output; returns the exit status, or an error for the caller to print
// as "error: {}" with exit status 1. 2 means a usage failure, already printed.
zub::Result<int> backup_cmd_run(const std::vector<std::string>& args);
