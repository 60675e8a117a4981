// Snapshot protection: an empty object "pins/{snapshot id hex}" marks a
// snapshot that forget never removes. The pin is the name alone; its content
// is never read. No lock is taken: one object is written or deleted.
#pragma once

#include "backup/repo/repo.h"
#include "backup/repo/snapshot.h"
#include "util/error.h"

namespace backup::repo {

// Stores the empty pin (replacing one that exists) or deletes it (an absent
// pin is no error). The storage's error unchanged.
zub::Result<void> set_protected(Repo& repo, const Snapshot& snapshot, bool protect);

}  // namespace backup::repo
