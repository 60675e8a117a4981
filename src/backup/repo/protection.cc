/*
 * Pins a snapshot by storing its empty "pins/" object, or unpins it by removing that object.
 */
#include "backup/repo/protection.h"

namespace backup::repo {

zub::Result<void> set_protected(Repo& repo, const Snapshot& snapshot, bool protect) {
  const std::string name = "pins/" + hex(snapshot.id);
  if (protect) return repo.storage().put(name, {});
  return repo.storage().remove(name);
}

}  // namespace backup::repo
