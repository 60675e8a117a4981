// Ids as object names spell them, as messages quote them, and as hash keys.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backup/repo/id.h"

namespace backup::repo {

// The first 12 digits of hex(id): how messages quote an id.
std::string short_hex(const Id& id);

// The id spelled by exactly 64 hexadecimal digits of either case; nothing for
// any other text.
std::optional<Id> parse_hex_id(std::string_view text);

// Ids are uniformly distributed digests: their first bytes are a fine hash.
struct IdHash {
  std::size_t operator()(const Id& id) const {
    std::size_t h;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

}  // namespace backup::repo
