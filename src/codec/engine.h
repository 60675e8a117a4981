// Codec 3 over the ZUCM plain functions of the context-mixing engine.
#pragma once

#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace engine {

// The ZUCM stream of `data` at level 6.
zub::Result<zub::Bytes> compress(zub::ByteView data);

// Exactly raw_length bytes from one ZUCM stream; a stream announcing another
// length is refused before anything is decoded.
zub::Result<zub::Bytes> decompress(zub::ByteView stored, std::uint64_t raw_length);

}  // namespace engine
