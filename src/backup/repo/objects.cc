/*
 * Reads content-named objects from storage and lists them by the ids spelled in their names.
 * read_named compares the BLAKE3 digest of the bytes with the last part of the name. objects and
 * names parse that same last part to build an id map from one storage listing.
 */
#include "backup/repo/objects.h"

#include <fmt/format.h>

#include "util/blake3.h"

namespace backup::repo {

namespace {

// A name with no slash is its own last part.
std::string_view last_part(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string pack_path(const Id& pack) {
  const std::string h = hex(pack);
  return fmt::format("packs/{}/{}", h.substr(0, 2), h);
}

zub::Result<zub::Bytes> read_named(storage::Storage& storage, const std::string& name, std::string_view what) {
  const std::string_view short_name = last_part(name);
  // At most twelve characters are quoted; a shorter name is quoted whole.
  const std::string_view quoted = short_name.substr(0, 12);
  auto bytes = storage.get(name);
  if (!bytes.ok()) {
    if (bytes.error().kind() == zub::ErrorKind::NotFound)
      return zub::Error::not_found(fmt::format("{} {} is missing", what, quoted));
    return std::move(bytes).take_error();
  }
  const auto digest = zub::blake3::hash(bytes.value());
  // The comparison is against the exact name text, so an upper-case name never matches the
  // lower-case digest, even when the bytes are right.
  if (zub::blake3::to_hex(digest) != short_name)
    return zub::Error::invalid_data(fmt::format("{} {} is damaged or was modified", what, quoted));
  return std::move(bytes).value();
}

zub::Result<ObjectMap> objects(storage::Storage& storage, const std::string& prefix) {
  auto listed = ZUB_TRY(storage.list(prefix));
  ObjectMap map;
  map.reserve(listed.size());
  for (auto& info : listed) {
    const auto id = parse_hex_id(last_part(info.name));
    if (!id) continue;
    // insert_or_assign lets the later listed of two names for one id win.
    map.insert_or_assign(*id, std::move(info));
  }
  return map;
}

zub::Result<std::vector<Id>> names(storage::Storage& storage, const std::string& prefix) {
  const auto map = ZUB_TRY(objects(storage, prefix));
  std::vector<Id> ids;
  ids.reserve(map.size());
  // The order follows the unordered map's iteration.
  for (const auto& [id, info] : map) ids.push_back(id);
  return ids;
}

}  // namespace backup::repo
