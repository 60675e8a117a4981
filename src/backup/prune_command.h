// The prune settings of the command line as the prune takes them; shared by
// `prune` and `forget --prune`.
#pragma once

#include "backup/options.h"
#include "backup/repo/prune.h"

namespace backup {

repo::prune::PruneOptions prune_options(const PruneSettings& settings, bool dry_run);

}  // namespace backup
