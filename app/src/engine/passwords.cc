/*
 * Maps a plan id to its keychain item under service "zub-backup" and reads its password, turning
 * an absent item into a not-found error.
 */
#include "engine/passwords.h"

namespace engine {

zub::Result<zub::keychain::Entry> plan_entry(const std::string& plan_id) {
  return zub::keychain::Entry::make("zub-backup", plan_id);
}

zub::Result<zub::keychain::Secret> plan_password(const std::string& plan_id) {
  const auto entry = ZUB_TRY(plan_entry(plan_id));
  auto secret = ZUB_TRY(entry.read());
  if (!secret) return zub::Error::not_found("the password for this plan is not saved on this computer");
  return std::move(*secret);
}

}  // namespace engine
