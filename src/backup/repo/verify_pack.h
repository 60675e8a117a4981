// Deep verification of one pack file: the file is the pack its name says, its
// sealed header and every sealed blob open, every blob decodes and hashes to
// its id, and the index places no blob of it anywhere else in it.
//
// Runs on the calling thread with one whole-object read; the pack is held in
// memory with one opened blob beside it. Only reads.
#pragma once

#include <cstdint>

#include "backup/repo/id.h"
#include "backup/repo/location_map.h"
#include "backup/repo/repo.h"
#include "util/error.h"

namespace backup::repo {

// The pack's blob count, or the first failure:
//   "pack {} is missing" (not found), "pack {} is damaged or was modified"
//   (name, too short for its trailer or header, a blob outside the body),
//   "pack {}: {}" (header or blob fails to open), "archive metadata is
//   truncated" (header plaintext), the payload decoder's error,
//   "blob {} in pack {} is damaged or was modified" (keyed hash),
//   "index entry for blob {} is damaged or was modified": `index` places blob
//   (kind, id) in this pack at another offset or length, or places the other
//   kind of the same id exactly where this blob lies.
// Entries of kind 2 are opened as tree blobs, every other kind as data blobs.
zub::Result<std::uint64_t> verify_pack(Repo& repo, const Id& pack, const LocationMap& index);

}  // namespace backup::repo
