/*
 * Decides which snapshots to forget and deletes them. never_forget gives each snapshot its reasons
 * to stay: pinned, the last one, or the verified seq. plan_forget adds these to the retention
 * rules' reasons; plan_forget_named forgets only the named snapshots and refuses if any of them
 * must stay. forget takes the storage lock and runs recheck, which repeats never_forget on a fresh
 * listing, before deleting snapshot objects and their pins.
 */
#include "backup/repo/forget.h"

#include <fmt/format.h>

#include "backup/repo/hex_ids.h"
#include "backup/repo/protection.h"
#include "backup/storage/lock.h"

namespace backup::repo {

// "newest" goes to the last element, so the list is taken to be in ascending seq; an empty list
// yields no reasons.
zub::Result<std::vector<std::vector<std::string>>> never_forget(Repo& repo, const std::vector<Snapshot>& snapshots) {
  const IdSet pins = ZUB_TRY(repo.list_protected());
  const auto verified = repo.verified();
  std::vector<std::vector<std::string>> out(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (pins.contains(snapshots[i].id)) out[i].push_back("protected");
    if (i + 1 == snapshots.size()) out[i].push_back("newest");
    if (verified && verified->first == snapshots[i].seq) out[i].push_back("latest verified");
  }
  return out;
}

zub::Result<prune::ForgetPlan> plan_forget(Repo& repo, const prune::Retention& rules) {
  auto snapshots = ZUB_TRY(repo.snapshots());
  // A snapshot is forgotten only when neither the rules nor never_forget give it a reason.
  auto reasons = rules.reasons(snapshots);
  const auto extra = ZUB_TRY(never_forget(repo, snapshots));
  prune::ForgetPlan plan;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    reasons[i].insert(reasons[i].end(), extra[i].begin(), extra[i].end());
    if (reasons[i].empty())
      plan.forget.push_back(std::move(snapshots[i]));
    else
      plan.keep.emplace_back(std::move(snapshots[i]), std::move(reasons[i]));
  }
  return plan;
}

namespace {

// Advice follows the first reason; anything other than "newest" or "protected" gets the verify
// advice.
std::string_view advice_for(std::string_view reason) {
  if (reason == "newest") return "the next backup builds on it";
  if (reason == "protected") return "unprotect it first";
  return "verify a newer snapshot first (zub backup check --read-data)";
}

}  // namespace

// Each reference is resolved by find_snapshot, and a failure there ends the call; the same
// snapshot named twice is chosen once.
zub::Result<prune::ForgetPlan> plan_forget_named(Repo& repo, const std::vector<std::string>& references) {
  auto snapshots = ZUB_TRY(repo.snapshots());
  const auto extra = ZUB_TRY(never_forget(repo, snapshots));
  IdSet chosen;
  for (const auto& reference : references) {
    const Snapshot found = ZUB_TRY(repo.find_snapshot(reference));
    std::size_t i = 0;
    while (i < snapshots.size() && snapshots[i].id != found.id) ++i;
    if (i == snapshots.size())
      return zub::Error::invalid_input(
          fmt::format("snapshot '{}' changed while planning; run forget again", reference));
    // extra[i].front() is the first of protected, newest, latest verified that applies.
    if (!extra[i].empty())
      return zub::Error::invalid_input(fmt::format("snapshot #{} is the {} snapshot and stays: {}", snapshots[i].seq,
                                                   extra[i].front(), advice_for(extra[i].front())));
    chosen.insert(found.id);
  }
  prune::ForgetPlan plan;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (chosen.contains(snapshots[i].id))
      plan.forget.push_back(std::move(snapshots[i]));
    else
      plan.keep.emplace_back(std::move(snapshots[i]), extra[i]);
  }
  return plan;
}

namespace {

// The planner read the pins and the verified record without a lock, and
// protect takes none: read them again now that nothing else may delete.
zub::Result<void> recheck(Repo& repo, const std::vector<Snapshot>& doomed) {
  const auto now = ZUB_TRY(repo.snapshots());
  const auto extra = ZUB_TRY(never_forget(repo, now));
  // A doomed snapshot missing from the fresh listing is passed over; only one present with a
  // reason fails.
  for (const auto& s : doomed)
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i].id == s.id && !extra[i].empty())
        return zub::Error::invalid_input(fmt::format(
            "snapshot #{} became {} while forget was planning; nothing was forgotten; run forget again", s.seq,
            extra[i].front()));
  return zub::ok();
}

}  // namespace

zub::Result<void> forget(Repo& repo, const std::vector<Snapshot>& snapshots) {
  Lock lock = ZUB_TRY(Lock::take(repo.storage()));
  ZUB_TRY(recheck(repo, snapshots));
  for (const auto& s : snapshots) {
    // A snapshot object is named "snapshots/" plus its 64-digit hex id.
    ZUB_TRY(repo.storage().remove("snapshots/" + hex(s.id)));
    (void)set_protected(repo, s, false);
  }
  lock.release();
  return zub::ok();
}

}  // namespace backup::repo
