// Collects sealed blobs into pack files and stores them.
//
// Pack file:
//   the sealed blobs (kind 1 and 2 envelopes) back to back, the first at 0
//   the sealed pack header: a kind 3 envelope whose context is the fixed
//     pack-header label; its plaintext is u32 LE n, then n entries of 45 bytes
//     in blob order: kind (1), blob id (32), u64 LE offset, u32 LE length
//   u32 LE length of the sealed header
// so a pack of n blobs is their sealed lengths plus 50 + 45·n bytes. Its id is
// the plain BLAKE3 of the whole file; it is stored at pack_path(id).
//
// A pack closes once its blobs reach the pack target. With a storage that takes
// one request at a time the pack is stored at once on the calling thread; with
// more, closed packs are queued, and a full queue (one pack per request the
// storage takes) is stored on one thread per pack, all joined before the call
// returns. Every method runs on the caller's thread; after any error the writer
// must not be used again (queued packs are dropped; packs already stored stay,
// named by no index segment, for prune to remove).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/crypto/secret.h"
#include "backup/repo/backup_stats.h"
#include "backup/repo/location.h"
#include "backup/repo/location_map.h"
#include "backup/storage/storage.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

class Repo;

class PackWriter {
 public:
  // Borrows the repository (its storage, data subkey and pack target).
  explicit PackWriter(Repo& repo);
  // The same from the three parts; the storage and key must outlive the writer.
  PackWriter(storage::Storage& storage, const crypto::Key32& data_key, std::uint32_t pack_target);

  // Encodes the blob payload (time to compress_secs), seals it as `kind` with
  // the blob id as context (time to encrypt_secs) and adds it. Nothing is
  // appended on failure.
  zub::Result<void> add(std::uint8_t kind, const Id& id, zub::ByteView plaintext, BackupStats& stats);

  // Appends a sealed blob as it is; closes the pack once it reaches the target.
  zub::Result<void> add_sealed(std::uint8_t kind, const Id& id, zub::ByteView sealed, BackupStats& stats);

  // Closes the open pack, if it holds a blob, and stores or queues it.
  zub::Result<void> flush(BackupStats& stats);

  // Stores every queued pack, one thread each; the queue is empty afterwards,
  // whatever happened. The first failure in queue order is returned.
  zub::Result<void> upload_queued(BackupStats& stats);

  // flush, then upload_queued; every blob stored through the writer, in order.
  zub::Result<std::vector<IndexEntry>> finish(BackupStats& stats) &&;

  // Whether the blob was added through this writer.
  bool has(std::uint8_t kind, const Id& id) const { return accepted_.contains(BlobKey{kind, id}); }
  const BlobSet& accepted() const { return accepted_; }

 private:
  struct Pending {
    Id blob;
    std::uint64_t offset;
    std::uint8_t kind;
    std::uint32_t length;
  };
  struct Queued {
    std::string name;
    zub::Bytes bytes;
  };

  storage::Storage& storage_;
  const crypto::Key32& data_key_;
  std::uint32_t pack_target_;
  zub::Bytes buf_;
  std::vector<Pending> pending_;
  std::vector<IndexEntry> index_entries_;
  std::vector<Queued> queue_;
  BlobSet accepted_;
};

}  // namespace backup::repo
