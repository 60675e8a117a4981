#include <fmt/format.h>

#include "backup/commands.h"

namespace backup {

zub::Result<int> init_command(const Invocation& inv) {
  auto password = ZUB_TRY(new_password(inv.lines, inv.subcommand));
  (void)password;
  return zub::Error::unsupported("zub backup init is not part of this build yet");
}

}  // namespace backup
