// Model-family packing: a safetensors file stored as its header and then every
// tensor in fixed pieces, so that the same piece of another file of the family
// is found again by (tensor name, dtype, shape, offset). A piece already stored
// is referred to; a new one is stored plain, as byte planes, or as the exact XOR
// with the matching piece of an earlier model file of the run, whichever zstd
// compresses smallest (weights/stored_piece.h). The chunk's recipe and base tell
// the reader how to undo that.
//
// Runs on the producer's thread and changes only the builder. Holds the header
// and one piece with its candidates in memory, never the whole file. A delta
// base is read again from its own file and checked against its chunk's digest.
#pragma once

#include <cstdint>
#include <optional>

#include "pack/builder.h"
#include "util/error.h"
#include "walk/walk.h"

namespace pack {

// Packs one model file and appends its entry. A file whose header fails the
// checks of weights::inspect is streamed with `stream_piece` like any large
// file, silently. Answers false, placing nothing, when the file is `skip` (the
// archive being written). Errors end the run: opening or reading the file or a
// base file, "model base changed while packing", "model length changed while
// packing", zstd failures and the builder's own errors.
zub::Result<bool> pack_model(Builder& builder, const InputFile& input, std::uint64_t stream_piece,
                             std::optional<FileId> skip = {});

}  // namespace pack
