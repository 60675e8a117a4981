// The secrets of one `zub backup` command, after --password-stdin's lines were
// read: the new password of init and add-password, and the current secret read
// again by add-password. Every text is a zeroed SecretText.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backup/prompt/secret_text.h"
#include "util/error.h"

namespace backup {

// The lines of standard input with --password-stdin; absent without it.
using SecretLines = std::optional<std::vector<prompt::SecretText>>;

// The new password: line 1 for init, line 2 for every other subcommand; else
// ZUB_NEW_PASSWORD, else two prompts that must agree. At least 8 bytes of UTF-8;
// a mismatch is reported before the length.
zub::Result<prompt::SecretText> new_password(const SecretLines& lines, std::string_view subcommand);

// Line 1 with --password-stdin (none is an error), else `variable` or `prompt`.
zub::Result<prompt::SecretText> current_secret(const SecretLines& lines, std::string_view prompt,
                                               std::string_view variable);

}  // namespace backup
