/*
 * Adds a password slot to a repository. It opens the repository with the current password or, with
 * --recovery, the recovery key, and reads the new password. It then asks for that same secret once
 * more and uses it as the unlock for add_password. Any failing step returns its error through
 * ZUB_TRY.
 */
#include "backup/commands.h"
#include "backup/open_repo.h"
#include "backup/output.h"

namespace backup {

zub::Result<int> add_password_command(const Invocation& inv) {
  const bool recovery = inv.options.recovery;
  auto repo = ZUB_TRY(open_repo(recovery, inv.lines, inv.args[0]));
  const auto password = ZUB_TRY(new_password(inv.lines, inv.subcommand));
  const auto again = recovery ? ZUB_TRY(current_secret(inv.lines, "Recovery key (again): ", "ZUB_RECOVERY_KEY"))
                              : ZUB_TRY(current_secret(inv.lines, "Current password (again): ", "ZUB_PASSWORD"));
  // Every new slot gets these fixed KDF parameters.
  const crypto::KdfParams params{65536, 3, 1};
  if (recovery) {
    const auto key = ZUB_TRY(parse_recovery_key(again));
    ZUB_TRY(repo.add_password(crypto::Unlock::with_recovery(key), password.bytes(), params));
    write_out("added a password slot (unlocked with the recovery key)\n");
  } else {
    ZUB_TRY(repo.add_password(crypto::Unlock::with_password(again.bytes()), password.bytes(), params));
    write_out("added a password slot (unlocked with the password)\n");
  }
  return 0;
}

}  // namespace backup
