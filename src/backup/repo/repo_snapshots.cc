// Listing the snapshots and resolving a reference to one.
#include <algorithm>

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/repo/repo.h"
#include "backup/repo/snapshot_lookup.h"

namespace backup::repo {

namespace {

// Adds the newline itself and flushes at once, so callers pass bare text and the line shows even
// when stderr is buffered.
void warn(std::string_view line) {
  const std::string text = fmt::format("{}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Lists every object under snapshots/ and reads each one. A snapshot that cannot be read, opened
// or decoded becomes a text in problems and does not fail the listing; only a failure to list the
// folder itself ends the call.
zub::Result<SnapshotListing> Repo::readable_snapshots() {
  const auto ids = ZUB_TRY(names(*storage_, "snapshots/"));
  SnapshotListing listing;
  for (const auto& sid : ids) {
    // The lambda is called at once, so each ZUB_TRY leaves only this one snapshot's attempt and
    // not readable_snapshots.
    auto snapshot = [&]() -> zub::Result<Snapshot> {
      const auto sealed = ZUB_TRY(read_named(*storage_, "snapshots/" + hex(sid), "snapshot"));
      const auto record = ZUB_TRY(open_packed(crypto::kSnapshot, id(), sealed));
      return decode_snapshot(record, sid);
    }();
    if (snapshot.ok())
      listing.snapshots.push_back(std::move(snapshot).value());
    else
      listing.problems.push_back(snapshot.error().message());
  }
  // Ordered by seq; stable_sort keeps the storage listing order among equal seq values.
  std::stable_sort(listing.snapshots.begin(), listing.snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.seq < b.seq; });
  // The locally remembered seq, if any, goes to rollback_warning with the sorted list; a warning
  // it gives is printed, and the listing is still returned.
  const auto state = remembered();
  if (const auto warning = rollback_warning(listing.snapshots, state ? std::optional(state->seq) : std::nullopt))
    warn(*warning);
  return listing;
}

zub::Result<std::vector<Snapshot>> Repo::snapshots() {
  auto listing = ZUB_TRY(readable_snapshots());
  // Any unreadable snapshot fails this call, and only the first problem is named.
  if (!listing.problems.empty())
    return zub::Error::invalid_data(
        fmt::format("{}; run `zub backup check` for details", listing.problems.front()));
  return std::move(listing.snapshots);
}

zub::Result<Snapshot> Repo::find_snapshot(std::string_view reference) {
  const auto listing = ZUB_TRY(readable_snapshots());
  // Here problems are only warned about, and the reference is resolved among the snapshots that
  // did read.
  for (const auto& problem : listing.problems) warn(fmt::format("warning: {}", problem));
  return choose_snapshot(listing.snapshots, reference);
}

}  // namespace backup::repo
