#include "backup/replicate/copy.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "backup/crypto/crypto_error.h"
#include "backup/replicate/copy_internal.h"
#include "backup/replicate/object_names.h"
#include "backup/repo/config.h"
#include "backup/repo/test_point.h"
#include "backup/storage/lock.h"

namespace backup::repo::replicate {

namespace {

using Listing = std::unordered_map<std::string, storage::ObjectInfo>;

constexpr const char* CONFIG = "config";

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The well-formed names of one kind, byte-wise ascending.
std::vector<std::string> names_of(const Listing& listing, Kind kind) {
  std::vector<std::string> names;
  for (const auto& [name, info] : listing)
    if (kind_of(name) == kind) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// The source's objects per prefix, in the order that a writer of the source
// makes them visible backwards: a snapshot listed first had its index
// segments and packs stored before, so they are in the later listings.
zub::Result<Listing> list_source(storage::Storage& source) {
  std::vector<storage::ObjectInfo> all;
  for (const Kind k : {Kind::Snapshot, Kind::IndexSegment, Kind::Pack, Kind::Pin}) {
    auto part = ZUB_TRY(source.list(std::string(prefix_of(k))));
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return map(std::move(all));
}

// (name, size) of every well-formed snapshot and index segment, sorted: what
// a second listing must give again for the mirror to run.
std::vector<std::pair<std::string, std::uint64_t>> snapshots_and_index(const Listing& listing) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [name, info] : listing) {
    const auto k = kind_of(name);
    if (k == Kind::Snapshot || k == Kind::IndexSegment) out.emplace_back(name, info.size);
  }
  std::sort(out.begin(), out.end());
  return out;
}

zub::Result<std::vector<std::pair<std::string, std::uint64_t>>> list_again(storage::Storage& source) {
  std::vector<storage::ObjectInfo> all;
  for (const Kind k : {Kind::Snapshot, Kind::IndexSegment}) {
    auto part = ZUB_TRY(source.list(std::string(prefix_of(k))));
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return snapshots_and_index(map(std::move(all)));
}

// Whether another writer holds the source's lock. A copy onto its own place
// sees its own lock there, which does not count.
zub::Result<bool> has_writer_lock(storage::Storage& source, const std::optional<Lock>& own) {
  const auto locks = ZUB_TRY(source.list("locks/"));
  if (std::none_of(locks.begin(), locks.end(), [](const auto& o) { return o.name == Lock::kName; })) return false;
  if (!own) return true;
  auto text = source.get(Lock::kName);
  if (!text.ok()) {
    if (text.error().kind() == zub::ErrorKind::NotFound) return false;
    return std::move(text).take_error();
  }
  return zub::as_text(text.value()) != own->text();
}

// The source's config opened as Repo::open_on opens one: a slot of the
// secret's kind unwraps the master key and the MAC matches.
zub::Result<void> open_config(const DecodedConfig& decoded, const crypto::Unlock& unlock) {
  const crypto::Key32 master = ZUB_TRY_CRYPTO(crypto::open_master(decoded.config.slots, unlock));
  if (!mac_matches(decoded, crypto::Keys::derive(master)))
    return crypto::to_error(crypto::CryptoError::damaged("repository config"));
  return zub::ok();
}

std::uint64_t& counter_of(CopyReport& r, Kind kind) {
  switch (kind) {
    case Kind::Pack: return r.copied_packs;
    case Kind::IndexSegment: return r.copied_index_segments;
    default: return r.copied_snapshots;
  }
}

// Copies `names` in batches of `threads`, one thread per object, and counts
// into `report`. Missing and damaged objects become failures; any other error
// ends the copy at once.
zub::Result<void> copy_batches(storage::Storage& source, storage::Storage& target, Kind kind,
                               const std::vector<std::string>& names, bool dry_run, std::size_t threads,
                               const StartThread& start, CopyReport& report) {
  for (std::size_t at = 0; at < names.size(); at += threads) {
    const std::size_t n = std::min(threads, names.size() - at);
    std::vector<std::optional<zub::Result<std::uint64_t>>> results(n);
    std::vector<std::thread> running;
    running.reserve(n);
    std::optional<zub::Error> not_started;
    for (std::size_t i = 0; i < n; ++i) {
      auto& slot = results[i];
      const std::string& name = names[at + i];
      try {
        running.push_back(start([&slot, &source, &target, &name, dry_run] {
          try {
            slot.emplace(copy_object(source, target, name, dry_run));
          } catch (...) {
            slot.emplace(zub::Error::other("a copy thread panicked"));
          }
        }));
      } catch (const std::exception& e) {
        not_started = zub::Error::other(fmt::format("could not start a copy thread: {}", e.what()));
        break;
      }
    }
    for (auto& t : running) t.join();
    for (std::size_t i = 0; i < running.size(); ++i) {
      auto& result = results[i];
      if (!result) return zub::Error::other("a copy thread panicked");
      if (result->ok()) {
        report.copied_bytes += result->value();
        ++counter_of(report, kind);
        continue;
      }
      const zub::ErrorKind k = result->error().kind();
      if (k != zub::ErrorKind::NotFound && k != zub::ErrorKind::InvalidData) return std::move(*result).take_error();
      report.failures.push_back(result->error().display());
    }
    if (not_started) return std::move(*not_started);
  }
  return zub::ok();
}

// Deletes, in the mirror's order, the target's well-formed names that the
// source does not hold; counts them (also in a dry run).
zub::Result<void> remove_vanished(storage::Storage& target, const Listing& in_target, const Listing& in_source,
                                  bool dry_run, CopyReport& report) {
  for (const Kind k : {Kind::Snapshot, Kind::IndexSegment, Kind::Pack, Kind::Pin}) {
    for (const auto& name : names_of(in_target, k)) {
      if (in_source.count(name)) continue;
      if (!dry_run) ZUB_TRY(target.remove(name));
      ++report.removed;
    }
  }
  return zub::ok();
}

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

zub::Result<CopyReport> copy(storage::Storage& source, storage::Storage& target, bool mirror, bool dry_run,
                             Checks& checks) {
  return copy_with(source, target, mirror, dry_run, checks, start_thread);
}

zub::Result<CopyReport> copy_with(storage::Storage& source, storage::Storage& target, bool mirror, bool dry_run,
                                  Checks& checks, const StartThread& start) {
  CopyReport report;
  report.dry_run = dry_run;

  // 1. the source's config, decoded without a key
  auto source_bytes = source.get(CONFIG);
  if (!source_bytes.ok()) {
    if (source_bytes.error().kind() == zub::ErrorKind::NotFound)
      return zub::Error::not_found(fmt::format("{} is not an ZUB backup repository (no config)", source.describe()));
    return std::move(source_bytes).take_error();
  }
  const DecodedConfig source_config = ZUB_TRY(Config::decode(source_bytes.value()));

  // 2. the target's: an earlier copy of this repository, or an empty place
  std::optional<zub::Bytes> target_bytes;
  if (auto got = target.get(CONFIG); got.ok()) {
    const DecodedConfig decoded = ZUB_TRY(Config::decode(got.value()));
    if (decoded.config.repo_id != source_config.config.repo_id)
      return zub::Error::invalid_input(fmt::format(
          "{} holds a different repository; a copy needs an empty place or an earlier copy of this one",
          target.describe()));
    target_bytes = std::move(got).value();
  } else if (got.error().kind() == zub::ErrorKind::NotFound) {
    const auto listed = ZUB_TRY(target.list(""));
    for (const auto& o : listed)
      if (!starts_with(o.name, "tmp/") && !starts_with(o.name, "locks/"))
        return zub::Error::already_exists(fmt::format("{} is not empty and is not a repository", target.describe()));
  } else {
    return std::move(got).take_error();
  }

  // 3. the target's lock for the whole of a real copy; the source is never locked
  std::optional<Lock> lock;
  if (!dry_run) {
    lock.emplace(ZUB_TRY(Lock::take(target)));
    ZUB_TRY(target.clear_partial());
  }

  // 4. both listings, once
  const Listing in_target = map(ZUB_TRY(target.list("")));
  const bool writer_before = mirror ? ZUB_TRY(has_writer_lock(source, lock)) : false;
  const Listing in_source = ZUB_TRY(list_source(source));
  test_point("copy-after-listing");

  // 5. the checked kinds; a kind with failures keeps everything after it away
  const std::size_t threads = std::max({source.concurrency(), target.concurrency(), 1u});
  for (const Kind kind : {Kind::Pack, Kind::IndexSegment, Kind::Snapshot}) {
    std::vector<std::string> to_copy;
    for (auto& name : names_of(in_source, kind)) {
      const auto there = in_target.find(name);
      if (there != in_target.end() && there->second.size == in_source.at(name).size)
        ++report.already_there;
      else
        to_copy.push_back(std::move(name));
    }
    ZUB_TRY(copy_batches(source, target, kind, to_copy, dry_run, threads, start, report));
    if (!report.failures.empty()) return report;
    if (kind == Kind::Pack) test_point("copy-after-packs");
  }

  // 6. pins: present is enough, whatever the size
  for (const auto& name : names_of(in_source, Kind::Pin)) {
    if (in_target.count(name)) {
      ++report.already_there;
      continue;
    }
    if (!dry_run) {
      const auto pin = ZUB_TRY(source.get(name));
      ZUB_TRY(target.put(name, pin));
    }
    ++report.copied_pins;
  }

  // 7. the config, last; a real copy first makes sure the source's config
  // opens, so a damaged one never replaces the target's good one
  const bool config_differs = !target_bytes || *target_bytes != source_bytes.value();
  if (!dry_run) {
    const crypto::Unlock* unlock = ZUB_TRY(checks.unlock());
    ZUB_TRY(open_config(source_config, *unlock));
    test_point("copy-before-config");
    if (config_differs) ZUB_TRY(target.put(CONFIG, source_bytes.value()));
  }
  report.config_updated = config_differs;

  // 8. a real copy shows that the target opens on its own before the mirror
  // may delete anything from it
  if (!dry_run && !ZUB_TRY(checks.check_target(report))) return report;
  if (!mirror) return report;
  const bool written = writer_before || ZUB_TRY(has_writer_lock(source, lock)) ||
                       ZUB_TRY(list_again(source)) != snapshots_and_index(in_source);
  if (written) {
    report.mirror_skipped = true;
    return report;
  }
  ZUB_TRY(remove_vanished(target, in_target, in_source, dry_run, report));
  // 9. the lock goes with `lock`, on this and every earlier return
  return report;
}

}  // namespace backup::repo::replicate
