// An opened backup repository: its storage, decoded config, four subkeys and
// the chunker's gear table. Made by Repo::init_on (a new repository in an empty
// place) and Repo::open_on (with a password or the recovery key); nearly every
// repository operation is one of its methods.
//
// A Repo owns its storage; the keys are zeroed when it is released. Opening
// and listing write nothing; add_password changes `config` under the writer
// lock. Methods run on the calling thread; a Repo may be moved, not copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/chunker/gear.h"
#include "backup/crypto/keys.h"
#include "backup/crypto/open_master.h"
#include "backup/crypto/recovery_key.h"
#include "backup/repo/config.h"
#include "backup/repo/local_state.h"
#include "backup/repo/location_map.h"
#include "backup/repo/objects.h"
#include "backup/repo/snapshot.h"
#include "backup/storage/storage.h"
#include "util/error.h"

namespace backup::repo {

struct Created;

// What readable_snapshots finds: the snapshots by ascending seq (stable), and
// the message of every snapshot object that could not be read.
struct SnapshotListing {
  std::vector<Snapshot> snapshots;
  std::vector<std::string> problems;
};

class Repo {
 public:
  // Creates a repository in an empty place: config (password slot, recovery
  // slot, a new id, 16 MiB packs, 256 KiB / 1 MiB / 4 MiB chunks) is written
  // create-only, so of two creations in one place one fails with "{} is not
  // empty; a repository needs a new or empty place". The local state records
  // sequence number 0; when that fails the config is removed again and the
  // error returned (saying so if the place could not be emptied).
  static zub::Result<Created> init_on(std::unique_ptr<storage::Storage> storage, zub::ByteView password,
                                      const crypto::KdfParams& params);

  // Opens with a password or the recovery key: the config is decoded, a slot
  // of the secret's kind unwraps the master key, the MAC is checked, and the
  // key check is compared with the local state when there is one.
  static zub::Result<Repo> open_on(std::unique_ptr<storage::Storage> storage, const crypto::Unlock& unlock);

  // Adds a password slot after every slot of the config as stored now (read
  // again under the writer lock, MAC checked), so slots another process added
  // meanwhile survive. The in-memory config changes only on success.
  zub::Result<void> add_password(const crypto::Unlock& unlock, zub::ByteView new_password,
                                 const crypto::KdfParams& params);

  storage::Storage& storage() { return *storage_; }
  const Config& config() const { return config_; }
  const crypto::Keys& keys() const { return keys_; }
  const chunker::Gear& gear() const { return *gear_; }
  const Id& id() const { return config_.repo_id; }

  // Opens an index segment (kind 4) or snapshot (kind 5) object with the data
  // subkey and decodes its blob payload; the opened plaintext is zeroed.
  zub::Result<zub::Bytes> open_packed(std::uint8_t kind, zub::ByteView context, zub::ByteView sealed) const;
  // The reverse: the record's blob payload sealed as `kind` under `context`.
  zub::Result<zub::Bytes> seal_packed(std::uint8_t kind, zub::ByteView context, zub::ByteView record) const;

  // Every index segment merged into one map (merge_location against `packs`).
  // The first failing segment ends the load; no partial map is returned.
  zub::Result<LocationMap> load_index(const PackSet& packs);
  // load_index against the packs that exist now.
  zub::Result<LocationMap> index();

  // Every snapshot object read, opened and decoded; unreadable ones become
  // problems. Warns on standard error when the newest seq is below the highest
  // this computer has seen. Fails only when the listing fails.
  zub::Result<SnapshotListing> readable_snapshots();
  // The same list; any problem fails it with "{first}; run `zub backup check`
  // for details".
  zub::Result<std::vector<Snapshot>> snapshots();
  // The one snapshot `reference` names ("latest", a seq, an id prefix); each
  // problem is printed as a warning first.
  zub::Result<Snapshot> find_snapshot(std::string_view reference);

  // The ids named under pins/ ("protected" of the design: the keyword gets a
  // verb).
  zub::Result<PackSet> list_protected();

  // The local state file "backup-{id}" in the state folder, or none.
  std::optional<std::string> state_path() const;
  // Its record, or none (absent, unreadable or not 40 bytes).
  std::optional<Remembered> remembered() const;
  // Records the key check and max(seq, the remembered seq).
  zub::Result<void> remember(std::uint64_t seq);
  // The verified-state record beside the state file: (seq, Unix seconds).
  std::optional<std::pair<std::uint64_t, std::int64_t>> verified() const;
  // The drill state file beside the state file, or none.
  std::optional<std::string> state_file() const;
  // The last clean drill recorded there, or none.
  std::optional<drill::LastDrill> last_drill() const;

  Repo(Repo&&) noexcept = default;
  Repo& operator=(Repo&&) noexcept = default;

 private:
  Repo(std::unique_ptr<storage::Storage> storage, Config config, const crypto::Keys& keys);

  std::unique_ptr<storage::Storage> storage_;
  Config config_;
  crypto::Keys keys_;
  std::unique_ptr<chunker::Gear> gear_;
};

// A new repository and its recovery key, which the caller shows once.
struct Created {
  Repo repo;
  crypto::RecoveryKey recovery_key;
};

}  // namespace backup::repo
