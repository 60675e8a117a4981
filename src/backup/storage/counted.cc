#include "backup/storage/counted.h"

namespace backup::storage {

Registry& remote() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Counted> register_storage(std::string name) {
  auto counted = std::make_shared<Counted>();
  auto& r = remote();
  const std::lock_guard lock(r.mutex);
  r.storages.emplace_back(std::move(name), counted);
  return counted;
}

}  // namespace backup::storage
