#include <fmt/format.h>

#include "backup/replicate/copy.h"
#include "backup/replicate/object_names.h"
#include "backup/repo/objects.h"

namespace backup::repo::replicate {

std::unordered_map<std::string, storage::ObjectInfo> map(std::vector<storage::ObjectInfo> listing) {
  std::unordered_map<std::string, storage::ObjectInfo> by_name;
  by_name.reserve(listing.size());
  for (auto& info : listing) {
    std::string name = info.name;
    by_name.insert_or_assign(std::move(name), std::move(info));
  }
  return by_name;
}

zub::Result<std::uint64_t> copy_object(storage::Storage& source, storage::Storage& target, const std::string& name,
                                       bool dry_run) {
  const auto kind = kind_of(name);
  // a name of another shape never reaches here; "snapshot" is the word of any
  // prefix that is neither packs/ nor index/
  const std::string_view word = kind && *kind != Kind::Pin ? word_of(*kind) : word_of(Kind::Snapshot);
  const zub::Bytes bytes = ZUB_TRY(read_named(source, name, word));
  if (!dry_run) ZUB_TRY(target.put(name, bytes));
  return static_cast<std::uint64_t>(bytes.size());
}

}  // namespace backup::repo::replicate
