// Content-named objects: reading one and checking it against its name, and
// listing the well-named objects under a prefix.
//
// Packs, index segments and snapshots are named by the plain BLAKE3 of their
// stored bytes, so anyone can check them without a key:
//   packs/<first two hex digits>/<64 hex digits>   index/<64>   snapshots/<64>
//   pins/<64 hex digits of a snapshot id> (empty)
// These touch only their arguments and the storage; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup/repo/hex_ids.h"
#include "backup/storage/storage.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

// "packs/" + the first two hex digits + "/" + all 64.
std::string pack_path(const Id& pack);

// The object `name` after checking that the plain BLAKE3 of its bytes, in
// lower-case hex, is the part of the name after its last "/". `what` names it
// in messages ("pack", "index segment", "snapshot"):
//   absent           not found     "{what} {12 digits} is missing"
//   another digest   invalid data  "{what} {12 digits} is damaged or was modified"
// Other storage errors come back unchanged.
zub::Result<zub::Bytes> read_named(storage::Storage& storage, const std::string& name, std::string_view what);

using ObjectMap = std::unordered_map<Id, storage::ObjectInfo, IdHash>;

// Every object under `prefix` whose last name part is 64 hex digits (either
// case), by the id they spell; other names are skipped silently, and of two
// names that spell one id the later listed wins.
zub::Result<ObjectMap> objects(storage::Storage& storage, const std::string& prefix);

// The ids of objects(storage, prefix), in no particular order.
zub::Result<std::vector<Id>> names(storage::Storage& storage, const std::string& prefix);

}  // namespace backup::repo
