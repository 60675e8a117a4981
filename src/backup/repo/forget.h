// Forgetting snapshots: planning by retention rules or by name, the rules by
// which a snapshot always stays, and the deletion under the writer lock.
//
// Planning reads the snapshots, the pins and the verified-state record without
// a lock. forget takes the writer lock, reads all three again and deletes
// nothing when a snapshot it is about to delete has gained a reason to stay
// meanwhile. Only snapshot objects and their pins are deleted; packs and index
// entries wait for prune.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "backup/repo/repo.h"
#include "backup/repo/retention.h"
#include "backup/repo/snapshot.h"
#include "util/error.h"

namespace backup::repo {

namespace prune {

// Every snapshot exactly once, each list in ascending seq.
struct ForgetPlan {
  std::vector<std::pair<Snapshot, std::vector<std::string>>> keep;  // with their reasons
  std::vector<Snapshot> forget;
};

}  // namespace prune

// One list per snapshot (ascending seq) of "protected" (pinned), "newest" (the
// last one) and "latest verified" (the verified record's seq), in that order.
// Fails only when listing pins/ fails.
zub::Result<std::vector<std::vector<std::string>>> never_forget(Repo& repo, const std::vector<Snapshot>& snapshots);

// Rule reasons then never-forget reasons; a snapshot without any is forgotten.
zub::Result<prune::ForgetPlan> plan_forget(Repo& repo, const prune::Retention& rules);

// The named snapshots are forgotten; one that must stay refuses the whole
// plan: "snapshot #{} is the {} snapshot and stays: {}" (invalid input). A
// name resolved to a snapshot the plan's own listing lacks (a backup ended in
// between) fails with "snapshot '{}' changed while planning; run forget again".
zub::Result<prune::ForgetPlan> plan_forget_named(Repo& repo, const std::vector<std::string>& references);

// Deletes each snapshot object, then its pin, under the writer lock. Before
// deleting anything the snapshots, pins and verified record are read again;
// a snapshot that now has a never-forget reason fails the call with "snapshot
// #{} became {} while forget was planning; nothing was forgotten; run forget
// again" (invalid input). A failed snapshot delete ends the call (those before
// it stay deleted); a failed pin delete is ignored.
zub::Result<void> forget(Repo& repo, const std::vector<Snapshot>& snapshots);

}  // namespace backup::repo
