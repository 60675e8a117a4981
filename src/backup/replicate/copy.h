// Repository copy: moves the stored objects of one repository into another
// place, exactly as stored, without opening either repository for the copy
// itself. Packs, index segments and snapshots are named by the BLAKE3 of
// their bytes and checked against the name on the way; what the target holds
// under the same name and size is not moved again.
//
// Order of writes in the target: every pack, then every index segment, then
// snapshots, then pins, then the config; a mirror deletes afterwards, in the
// order snapshots, index segments, packs, pins. A copy stopped anywhere leaves
// a target that is sound (or, on a first copy, has no config) and that a
// later copy completes.
//
// Threads: the configs, listings, lock, pins, config and deletions run on the
// calling thread; packs, index segments and snapshots go in batches of T copy
// threads (T the larger concurrency of the two storages), one object each.
// Both storages must accept calls from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/crypto/open_master.h"
#include "backup/storage/storage.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo::replicate {

// What one copy did; in a dry run what it would do.
struct CopyReport {
  std::vector<std::string> failures;  // objects missing or failing their check, in object order
  std::uint64_t copied_packs = 0;
  std::uint64_t copied_index_segments = 0;
  std::uint64_t copied_snapshots = 0;
  std::uint64_t copied_pins = 0;
  std::uint64_t already_there = 0;  // packs, index segments, snapshots and pins skipped
  std::uint64_t copied_bytes = 0;   // packs, index segments and snapshots (dry run: read)
  std::uint64_t removed = 0;        // deleted by the mirror (dry run: would be)
  bool config_updated = false;
  bool dry_run = false;
  bool mirror_skipped = false;      // the source was being written: the mirror was not run

  // Every line on standard output: the main line, the config line, the
  // mirror's line (print_mirror) and one "problem: {}" per failure.
  void print() const;
  // Only the mirror's line: "{removed|would remove} {} object(s) the source no
  // longer has" when something was (or would be) removed, or the skip line.
  void print_mirror() const;
};

// The exact line of a skipped mirror.
inline constexpr const char* kMirrorSkipped =
    "--mirror skipped: the source was being written during the copy; run copy again to remove what it no longer has";

// What a real copy needs from the command that runs it; called on the calling
// thread while the target is locked. A dry run calls neither.
class Checks {
 public:
  virtual ~Checks() = default;
  // The secret, read once just before the config step: the source's config
  // must open with it (decode, unlock a slot, check the MAC) before the
  // target's config is written. The Unlock stays valid until the copy returns.
  virtual zub::Result<const crypto::Unlock*> unlock() = 0;
  // After the config was written: `so_far` holds everything but the mirror.
  // Opens the target as a repository and checks it; true when no problem was
  // found (only then does the mirror run). An error ends the copy.
  virtual zub::Result<bool> check_target(const CopyReport& so_far) = 0;
};

// The listing map: name to listed object, room reserved for the whole
// listing; of two entries with one name the later wins.
std::unordered_map<std::string, storage::ObjectInfo> map(std::vector<storage::ObjectInfo> listing);

// One pack, index segment or snapshot: read whole from `source`, checked
// against its name (read_named's errors unchanged), written to `target` unless
// in a dry run. Gives its length in bytes.
zub::Result<std::uint64_t> copy_object(storage::Storage& source, storage::Storage& target, const std::string& name,
                                       bool dry_run);

// The copy. An error means it stopped where it was (what was written stays);
// a report with failures means it stopped after a whole kind, before anything
// that depends on it. The target's lock is released on every end.
//
// With `mirror` it then deletes from the target what the source no longer
// has, but only after the target's check found no problem, and not at all
// (mirror_skipped) when the source's locks/writer existed before or after the
// copy or a second listing of its snapshots/ and index/ differs from the first.
zub::Result<CopyReport> copy(storage::Storage& source, storage::Storage& target, bool mirror, bool dry_run,
                             Checks& checks);

}  // namespace backup::repo::replicate
