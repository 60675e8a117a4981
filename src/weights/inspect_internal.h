// The header checks over bytes already in memory, for table tests.
#pragma once

#include "weights/inspect.h"

namespace weights::internal {

// Checks of `inspect` after the length field: `header` is the file's first
// 8 + n bytes (n from the length field, already checked against the caps and
// the file size) and the model takes it over.
zub::Result<Model> check_header(zub::Bytes header, std::uint64_t file_size);

}  // namespace weights::internal
