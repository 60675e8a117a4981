// The "jpeg" entry (transform id 2): a JPEG stored as an ostrel stream.
//
// The encoder runs the whole ostrel encoder over the file with a cap of the file's
// own length; the decoder first checks the stream's compressed header sections
// itself (bounded work on hostile bytes), then pushes the stream through the
// ostrel stream reader with a cap of the original length.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace transform {

// The registry's detect rule for the entry.
bool detect_jpeg(zub::ByteView data);

// The ostrel stream of a whole JPEG file, or nothing when it cannot be encoded.
std::optional<zub::Bytes> encode_jpeg(zub::ByteView data);

// The rebuilt JPEG, or an invalid-data error "JPEG reconstruction failed: ...".
zub::Result<zub::Bytes> decode_jpeg(zub::ByteView stored, std::uint64_t original_length);

// An upper bound of the bytes a decode_jpeg of `stored` holds at its peak, the
// stored form included: the input and output bytes, the model, and either a few
// block rows (a frame re-encoded MCU row by MCU row while it decodes: sequential,
// or progressive in one partition) or the frame's coefficient blocks.
std::uint64_t jpeg_decode_memory(zub::ByteView stored, std::uint64_t original_length);

// The structural check of the stored header sections that decode_jpeg runs first;
// fails with "JPEG reconstruction failed: damaged Ostrel header".
zub::Result<void> check_ostrel_header(zub::ByteView stored, std::uint64_t original_length);

}  // namespace transform
