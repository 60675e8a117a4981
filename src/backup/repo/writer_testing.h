// A blob sink over memory for the tests of the backup writer's pieces.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "backup/repo/blob_sink.h"

namespace backup::repo::testing {

class MemorySink : public BlobSink {
 public:
  bool has(std::uint8_t kind, const Id& id) const override { return blobs.count({kind, id}) > 0; }
  zub::Result<void> add(std::uint8_t kind, const Id& id, zub::ByteView plaintext, BackupStats&) override {
    if (fail_adds) return zub::Error::storage_full("No space left on device (os error 28)");
    blobs.emplace(std::make_pair(kind, id), zub::Bytes(plaintext.begin(), plaintext.end()));
    ++adds;
    return zub::ok();
  }
  std::map<std::pair<std::uint8_t, Id>, zub::Bytes> blobs;
  int adds = 0;
  bool fail_adds = false;
};

}  // namespace backup::repo::testing
