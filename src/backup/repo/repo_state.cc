// The local files a Repo keeps beside its state file.
#include "backup/repo/repo.h"

namespace backup::repo {

namespace {

// Gives nothing when there is no state directory; every caller below treats that as nothing
// remembered or nothing to write.
std::optional<std::string> beside_state(const Id& id, std::string_view kind) {
  const auto dir = state_dir();
  if (!dir) return std::nullopt;
  return state_file_path(*dir, kind, id);
}

}  // namespace

std::optional<std::string> Repo::state_path() const { return beside_state(id(), "backup"); }

// A missing state directory or an unreadable file both give nullopt, so callers cannot tell them
// apart.
std::optional<Remembered> Repo::remembered() const {
  const auto path = state_path();
  if (!path) return std::nullopt;
  const auto bytes = read_state_file(*path);
  if (!bytes) return std::nullopt;
  return decode_remembered(*bytes);
}

// Without a state directory this succeeds and writes nothing.
zub::Result<void> Repo::remember(std::uint64_t seq) {
  const auto path = state_path();
  if (!path) return zub::ok();
  Remembered r;
  r.seq = seq;
  // The stored seq never goes down: remembering 5 when 7 is stored writes 7 again, with a fresh
  // key check.
  if (const auto old = remembered()) r.seq = std::max(r.seq, old->seq);
  r.key_check = crypto::key_check(keys_);
  return write_state_file(*path, encode_remembered(r));
}

std::optional<std::pair<std::uint64_t, std::int64_t>> Repo::verified() const {
  // Each local file has its own kind next to the repository id: "backup" for remembered,
  // "verified" here, "drill" for last_drill.
  const auto path = beside_state(id(), "verified");
  if (!path) return std::nullopt;
  const auto bytes = read_state_file(*path);
  if (!bytes) return std::nullopt;
  return decode_verified(*bytes);
}

// Gives the path of the "drill" file, which last_drill reads.
std::optional<std::string> Repo::state_file() const { return beside_state(id(), "drill"); }

std::optional<drill::LastDrill> Repo::last_drill() const {
  const auto path = state_file();
  if (!path) return std::nullopt;
  const auto bytes = read_state_file(*path);
  if (!bytes) return std::nullopt;
  return drill::decode_last_drill(zub::as_text(*bytes));
}

zub::Result<PackSet> Repo::list_protected() {
  const auto ids = ZUB_TRY(names(*storage_, "pins/"));
  // The protected set is simply the names found under pins/.
  return PackSet(ids.begin(), ids.end());
}

}  // namespace backup::repo
