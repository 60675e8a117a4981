// Opening the repository a subcommand works on, with the secret it needs.
#pragma once

#include <string>

#include "backup/repo/repo.h"
#include "backup/secrets.h"
#include "util/error.h"

namespace backup {

// Opens the storage of `location` first (so a bad location fails before any
// prompt), then takes the secret: line 1 of --password-stdin, else
// ZUB_PASSWORD or "Repository password: "; with `recovery` ZUB_RECOVERY_KEY or
// "Recovery key: ", parsed as a recovery key. The secret is zeroed whatever
// happens.
zub::Result<repo::Repo> open_repo(bool recovery, const SecretLines& lines, const std::string& location);

// The recovery key spelled by `text`; its parser's message as invalid input.
zub::Result<crypto::RecoveryKey> parse_recovery_key(const prompt::SecretText& text);

}  // namespace backup
