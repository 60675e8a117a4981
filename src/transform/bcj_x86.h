// The x86 branch conversion of the "bcj-x86" transform (transform id 3).
//
// The xz format's x86 BCJ filter over a whole file with start offset 0: the
// 32-bit relative operands of CALL (E8) and JMP (E9) become absolute targets, so
// repeated calls of one function become repeated byte strings. The stored form
// always has the file's length; the conversion is its own exact inverse when run
// with the encode flag cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

namespace transform {

// Converts `buffer` in place (encode: relative to absolute; decode: back) and
// returns the number of instructions whose operand was rewritten. The last four
// bytes are never taken for an opcode; fewer than 5 bytes are left alone.
std::size_t bcj_x86(std::span<std::uint8_t> buffer, bool encode);

// The entry's encoder: the converted copy, or nothing when not one instruction
// was converted.
std::optional<zub::Bytes> encode_bcj_x86(zub::ByteView data);

// The entry's decoder; never fails (the registry has already checked that the
// stored length equals the original length).
zub::Result<zub::Bytes> decode_bcj_x86(zub::ByteView stored, std::uint64_t original_length);

}  // namespace transform
