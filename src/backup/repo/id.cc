/*
 * Reads a 32-byte id from a record reader, builds the shared damaged-data error, and spells ids in
 * hex through the BLAKE3 helper.
 */
#include "backup/repo/id.h"

#include <algorithm>

#include "util/blake3.h"

namespace backup::repo {

zub::Result<Id> id_of(format::Reader& r) {
  // ZUB_TRY returns the reader's error when fewer than 32 bytes remain.
  const zub::ByteView b = ZUB_TRY(r.take(32));
  Id id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

zub::Error damaged(std::string_view what) {
  return zub::Error::invalid_data(std::string(what) + " is damaged or was modified");
}

std::string hex(const Id& id) { return zub::blake3::to_hex(id); }

}  // namespace backup::repo
