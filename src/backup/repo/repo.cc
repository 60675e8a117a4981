/*
 * Creates, opens and updates a repository whose master key is held only in wrapped form in the
 * config's slots, and seals or opens packed records under the data subkey. init_on accepts only an
 * empty place, makes a random master key, recovery key and repository id, writes the config
 * create-only, then records sequence 0 in the local state, taking the config back if that fails.
 * open_on decodes the config, unwraps the master through a slot, checks the config MAC with the
 * derived keys and compares the key check with any remembered state. add_password rereads the
 * stored config before appending a slot, and replaces the in-memory config only after the write
 * succeeds.
 */
#include "backup/repo/repo.h"

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/crypto/random.h"
#include "backup/repo/blob_payload.h"
// LOCK #include "backup/storage/lock.h"

namespace backup::repo {

namespace {

// The one fixed object name of the config; init_on's create-only put on it is what decides between
// two racing creations.
constexpr const char* CONFIG = "config";

// Used both for a non-empty listing and for a create-only put that finds a config already there,
// so the two cases give the same AlreadyExists message.
zub::Error not_empty(storage::Storage& storage) {
  return zub::Error::already_exists(
      fmt::format("{} is not empty; a repository needs a new or empty place", storage.describe()));
}

// One error for a MAC mismatch, whether found at open or when add_password rereads the config.
zub::Error config_damaged() { return crypto::to_error(crypto::CryptoError::damaged("repository config")); }

}  // namespace

// Private: a Repo exists only after keys are derived by init_on or open_on; the gear table is
// built from the chunker subkey.
Repo::Repo(std::unique_ptr<storage::Storage> storage, Config config, const crypto::Keys& keys)
    : storage_(std::move(storage)),
      config_(std::move(config)),
      keys_(keys),
      gear_(std::make_unique<chunker::Gear>(chunker::Gear::make(keys.chunker))) {}

zub::Result<Created> Repo::init_on(std::unique_ptr<storage::Storage> storage, zub::ByteView password,
                                   const crypto::KdfParams& params) {
  // Any object under any name counts as occupied; only an empty listing lets creation go on.
  const auto listed = ZUB_TRY(storage->list(""));
  if (!listed.empty()) return not_empty(*storage);

  // The master key is random and never stored itself; the subkeys are derived from it and the two
  // slots wrap it.
  const crypto::Key32 master = ZUB_TRY_CRYPTO(crypto::random_key());
  auto recovery = ZUB_TRY_CRYPTO(crypto::RecoveryKey::generate());
  const crypto::Keys keys = crypto::Keys::derive(master);
  Config config;
  ZUB_TRY_CRYPTO(crypto::fill_random(config.repo_id));
  // Slot order is password first, then recovery key.
  config.slots.push_back(ZUB_TRY_CRYPTO(crypto::Slot::password(master, password, params)));
  config.slots.push_back(ZUB_TRY_CRYPTO(crypto::Slot::recovery(master, recovery)));

  // create-only: of two creations racing in one empty place exactly one wins,
  // and nothing is ever sealed under a master key that no stored slot holds
  auto stored = storage->put_new(CONFIG, config.encode(keys));
  if (!stored.ok()) {
    // Another creation's config got there first, or the listing missed it: reported as not empty,
    // and the stored config is left as it was.
    if (stored.error().kind() == zub::ErrorKind::AlreadyExists) return not_empty(*storage);
    return std::move(stored).take_error();
  }

  Repo repo(std::move(storage), std::move(config), keys);
  // Recording seq 0 also stores the key check that later opens on this computer compare against.
  auto remembered = repo.remember(0);
  if (!remembered.ok()) {
    // the recovery key of this repository would never be shown: take it back
    auto removed = repo.storage().remove(CONFIG);
    zub::Error e = std::move(remembered).take_error();
    // When the removal fails too, both messages are joined so the user learns the place must be
    // emptied by hand.
    if (!removed.ok())
      return zub::Error(e.kind(), fmt::format("{}; {} now holds a repository whose recovery key was never shown "
                                              "and must be emptied by hand (removing its config failed: {})",
                                              e.display(), repo.storage().describe(), removed.error().display()));
    return e;
  }
  return Created{std::move(repo), std::move(recovery)};
}

zub::Result<Repo> Repo::open_on(std::unique_ptr<storage::Storage> storage, const crypto::Unlock& unlock) {
  auto bytes = storage->get(CONFIG);
  if (!bytes.ok()) {
    // Only a missing config means "not a repository"; any other read error passes through
    // unchanged.
    if (bytes.error().kind() == zub::ErrorKind::NotFound)
      return zub::Error::not_found(
          fmt::format("{} is not an ZUB backup repository (no config)", storage->describe()));
    return std::move(bytes).take_error();
  }
  auto decoded = ZUB_TRY(Config::decode(bytes.value()));
  // A wrong password or recovery key fails here, before any MAC check, because the MAC key is
  // derived from the master that is being unwrapped.
  const crypto::Key32 master = ZUB_TRY_CRYPTO(crypto::open_master(decoded.config.slots, unlock));
  const crypto::Keys keys = crypto::Keys::derive(master);
  // A config byte changed within valid bounds still decodes and unwraps, and is caught only here.
  if (!mac_matches(decoded, keys)) return config_damaged();
  Repo repo(std::move(storage), std::move(decoded.config), keys);
  // Without a remembered record (no state folder, or none readable) the comparison is skipped, so
  // another computer still opens the repository.
  if (const auto state = repo.remembered()) {
    // Compared in constant time; a mismatch means the config now unwraps to a master other than
    // the one recorded here, so the open is refused before anything is written.
    if (!crypto::constant_time_equal(state->key_check.data(), crypto::key_check(keys).data(), 32))
      return zub::Error(zub::ErrorKind::PermissionDenied,
                        "this repository's key is not the one this computer used before: its config may have been "
                        "replaced. Nothing was written. If the key was changed on purpose, remove the saved state "
                        "file (see ZUB_STATE_DIR in the docs)");
  }
  return repo;
}

zub::Result<void> Repo::add_password(const crypto::Unlock& unlock, zub::ByteView new_password,
                                     const crypto::KdfParams& params) {
  // The caller unlocks again with an existing secret; the same master is then wrapped under the
  // new password.
  const crypto::Key32 master = ZUB_TRY_CRYPTO(crypto::open_master(config_.slots, unlock));
  auto slot = ZUB_TRY_CRYPTO(crypto::Slot::password(master, new_password, params));
  // LOCK auto lock = ZUB_TRY(Lock::take(*storage_));
  auto updated = [&]() -> zub::Result<Config> {
    // Read again instead of using config_, so slots another process added since this Repo was
    // opened are kept.
    const auto bytes = ZUB_TRY(storage_->get(CONFIG));
    auto decoded = ZUB_TRY(Config::decode(bytes));
    if (!mac_matches(decoded, keys_)) return config_damaged();
    decoded.config.slots.push_back(std::move(slot));
    ZUB_TRY(storage_->put(CONFIG, decoded.config.encode(keys_)));
    return std::move(decoded.config);
  }();
  // released on both paths; a failure leaves the stored config as it was,
  // since a storage replaces an object whole
  // LOCK lock.release();
  if (!updated.ok()) return std::move(updated).take_error();
  // Only reached after the put succeeded.
  config_ = std::move(updated).value();
  return zub::ok();
}

zub::Result<zub::Bytes> Repo::open_packed(std::uint8_t kind, zub::ByteView context, zub::ByteView sealed) const {
  // SecretBytes zeroes the opened plaintext over its whole capacity when it goes
  const crypto::SecretBytes plain = ZUB_TRY_CRYPTO(crypto::open(keys_.data, kind, context, sealed));
  // The blob is decoded while `plain` is still alive, before it is zeroed.
  return decode_blob(plain);
}

zub::Result<zub::Bytes> Repo::seal_packed(std::uint8_t kind, zub::ByteView context, zub::ByteView record) const {
  const auto payload = ZUB_TRY(encode_blob(record));
  // Payload encoding failures are reported as ordinary errors, sealing failures through the crypto
  // error path.
  return ZUB_TRY_CRYPTO(crypto::seal(keys_.data, kind, context, payload));
}

}  // namespace backup::repo
