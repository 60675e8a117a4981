/*
 * Builds a Workspace by taking the vault lock, creating a private temporary folder and filling its
 * content subfolder from the newest snapshot, or from a fresh marker when there are no snapshots.
 * The Workspace owns both the lock and the folder. Its close, its destructor and a failed fill all
 * remove the folder before dropping the lock. The folder is registered with cleanup while it
 * exists, so a stop signal can remove it too.
 */
#include "vault/workspace.h"

#include "util/platform.h"
#include "vault/cleanup.h"
#include "vault/json_input.h"
#include "vault/layout.h"
#include "vault/tree.h"

namespace zub::vault {
namespace {

// A marker larger than this is not ours.
constexpr std::size_t kMaxMarkerBytes = 4096;

// An empty snapshot list means a new vault, so the content folder and marker are created rather
// than restored.
Result<void> fill(const Vault& vault, const std::string& content) {
  const auto listing = ZUB_TRY(vault.engine({"list", vault.repo()}, true));
  const auto snapshots = listing.is_object() ? listing.find("snapshots") : listing.end();
  if (!listing.is_object() || snapshots == listing.end() || !snapshots->is_array()) {
    return Error::invalid_data("zub backup list gave no list of snapshots");
  }
  const std::string marker_path = content + "/" + std::string(kMarkerFile);
  if (!snapshots->empty()) {
    ZUB_TRY(vault.engine({"restore", vault.repo(), "latest", content}));
    auto text = read_small_file(marker_path, kMaxMarkerBytes);
    if (!text.ok()) {
      // A missing marker, or one that read_small_file rejects as invalid data, means the snapshot
      // is foreign; other read errors pass through unchanged.
      if (text.error().os_code() == ENOENT || text.error().kind() == ErrorKind::InvalidData) {
        return Error::invalid_data(std::string(kNotAVault));
      }
      return text.error();
    }
    const auto value = ZUB_TRY(read_json(text.value()));
    // The comparison is on parsed JSON, so spacing and key order don't matter, but any other value
    // or any extra key fails.
    if (value != marker()) return Error::invalid_data(std::string(kNotAVault));
  } else {
    ZUB_TRY(platform::current().mkdir(content, 0700));
    ZUB_TRY(write_new_file(marker_path, kMarkerBytes));
  }
  // Restored snapshots may lack these folders, so they are made in both branches.
  ZUB_TRY(make_dirs(content + "/" + std::string(kConversationsDir), 0700));
  ZUB_TRY(make_dirs(content + "/" + std::string(kOriginalsDir), 0700));
  return ok();
}

}  // namespace

Workspace::Workspace(VaultLock lock, std::string temp)
    : lock_(std::move(lock)), temp_(std::move(temp)), content_(temp_ + "/content") {}

Workspace::Workspace(Workspace&& o) noexcept
    : lock_(std::move(o.lock_)), temp_(std::move(o.temp_)), content_(std::move(o.content_)) {
  // The moved-from object is left with no lock and an empty temp_, so its destructor's close
  // removes nothing.
  o.lock_.reset();
  o.temp_.clear();
}

Workspace::~Workspace() { (void)close(); }

Result<void> Workspace::close() {
  Result<void> removed;
  if (!temp_.empty()) {
    removed = remove_tree(temp_);
    // The path is unregistered once removal has been tried, so a later stop signal no longer
    // targets it.
    cleanup::forget_live(temp_);
    temp_.clear();
  }
  lock_.reset();
  return removed;
}

Result<Workspace> workspace(const Vault& vault) {
  cleanup::install();
  auto lock = ZUB_TRY(vault.locked());
  platform::Platform& p = platform::current();
  std::string temp = ZUB_TRY(p.make_temp_dir(p.temp_dir(), "zub-chat-"));
  // It is registered before fill, so a stop signal during list or restore still removes it.
  cleanup::add_live(temp);
  Workspace ws(std::move(lock), std::move(temp));
  // on failure `ws` goes out of scope: folder removed, lock released
  ZUB_TRY(fill(vault, ws.path()));
  return ws;
}

}  // namespace zub::vault
