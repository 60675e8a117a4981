// The read path of every blob that comes back out of a repository, file
// content and folder trees alike, and the walks over a snapshot's trees.
//
// A blob is one range read of exactly its sealed bytes (nothing is cached),
// opened with the data subkey and the blob id as context, decoded, and proved
// to hash (BLAKE3 keyed with the id subkey) to its id. The location map is
// keyed by (kind, id), and the expected kind selects the entry. Everything
// here only reads; concurrent calls share nothing but what they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/crypto/secret.h"
#include "backup/repo/id.h"
#include "backup/repo/location_map.h"
#include "backup/repo/tree.h"
#include "backup/storage/storage.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

// What a reader of blobs needs: the storage, the index and two subkeys, all
// borrowed for the reader's life.
struct BlobSource {
  storage::Storage& storage;
  const LocationMap& index;
  const crypto::Key32& data_key;
  const crypto::Key32& id_key;
};

// The pack-level range read: "pack {} is missing" (not found) and "pack {} is
// damaged or was modified" (a range past the end) around the pack's short
// name; other storage errors unchanged.
zub::Result<zub::Bytes> read_pack_range(storage::Storage& storage, const std::string& name, std::uint64_t offset,
                                        std::uint32_t length);

// The verified content of blob (kind, id). Errors: "blob {} is not in the
// index" (not found), the pack errors above, "pack {}: {}" around a failed
// open (invalid data), the payload's decoding error, and "blob {} in pack {}
// is damaged or was modified" when the content does not hash to the id.
zub::Result<zub::Bytes> read_blob(const BlobSource& src, const Id& id, std::uint8_t kind);

// read_blob of a tree blob, decoded.
zub::Result<std::vector<TreeEntry>> read_tree(const BlobSource& src, const Id& id);

// Every (path, entry) below tree `root`, whose folder has path `prefix` ("" for
// a snapshot's root), sorted by path bytes (a folder before its contents).
// Each path is checked as a relative output path ("unsafe path in archive:
// {}"); any read or decode error ends the walk.
zub::Result<std::vector<std::pair<std::string, TreeEntry>>> list_tree(const BlobSource& src, const Id& root,
                                                                      const std::string& prefix);

// The entry at `path` below tree `root`, or nothing (a path below a file, an
// empty component, the empty path).
zub::Result<std::optional<TreeEntry>> lookup(const BlobSource& src, const Id& root, std::string_view path);

}  // namespace backup::repo
