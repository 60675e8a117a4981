// The one entry of the backup command line.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

// Parses and runs `zub backup ARGS...`, writing its own output; returns the exit
// status or an error.
zub::Result<int> backup_cmd_run(const std::vector<std::string>& args);
