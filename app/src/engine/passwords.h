// Plan passwords: one keychain item per plan, service "zub-backup", account
// the plan id. The password is kept nowhere else.
#pragma once

#include <string>

#include "util/error.h"
#include "util/keychain/keychain.h"

namespace engine {

// The keychain item of a plan; fails only when the keychain cannot use the
// id as a name.
zub::Result<zub::keychain::Entry> plan_entry(const std::string& plan_id);

// The plan's password: "the password for this plan is not saved on this
// computer" when there is no item; any other keychain failure is its text
// (a locked keychain is never "not saved").
zub::Result<zub::keychain::Secret> plan_password(const std::string& plan_id);

}  // namespace engine
