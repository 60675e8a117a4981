// Adding a snapshot to an archive in place.
//
// The archive only grows at its end. An append cuts the file to the end of its
// last complete state (dropping what an interrupted update left), writes the new
// blocks, index segment and footer after it, and synchronises the file. A failed
// append, including a failed final synchronisation, cuts the file back to that
// end, so the archive is again exactly its last complete state and a retry
// cannot add the snapshot twice. One append at a time: the archive file is held
// under an exclusive lock for the whole append, and a second one fails at once.
#pragma once

#include <string>
#include <vector>

#include "options/options.h"
#include "pack/pipeline.h"
#include "walk/walk.h"

namespace pack {

// Appends one snapshot of `inputs` to the archive at `path`, creating it (as
// pack_to_file) when it does not exist.
zub::Result<PackStats> append_to_file(const std::vector<InputFile>& inputs, const Options& options,
                                      const std::string& path, const BlockCodecs& codecs = default_codecs());

}  // namespace pack
