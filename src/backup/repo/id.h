// 32-byte ids of the repository (blob, pack, index segment, snapshot and
// repository ids) and the helpers every record reader shares.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/reader.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

using Id = std::array<std::uint8_t, 32>;

// The next 32 bytes of `r` as an id; "archive metadata is truncated" (and the
// reader does not move) when fewer remain.
zub::Result<Id> id_of(format::Reader& r);

// Invalid data, "{what} is damaged or was modified".
zub::Error damaged(std::string_view what);

// Lower-case hex, 64 characters.
std::string hex(const Id& id);

}  // namespace backup::repo
