/*
 * Keeps a set of id strings behind one mutex; each member takes the lock for a single set
 * operation, and copy() returns a snapshot taken under it.
 */
#include "lib/running.h"

namespace lib {

bool Running::insert(const std::string& id) {
  std::lock_guard lock(mu_);
  return ids_.insert(id).second;
}

void Running::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

bool Running::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.count(id) > 0;
}

std::set<std::string> Running::copy() const {
  std::lock_guard lock(mu_);
  return ids_;
}

}  // namespace lib
