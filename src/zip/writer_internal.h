// Internals of the ZIP writer for tests.
#pragma once

#include <cstdint>

#include "zip/writer.h"

namespace zip {

// A writer whose first local header goes at `offset`, the file's current
// position: lets a test start the ZIP after a sparse hole to reach ZIP64
// offsets without writing 4 GiB.
ZipWriter make_writer_at(zub::platform::File file, std::uint64_t offset);

}  // namespace zip
