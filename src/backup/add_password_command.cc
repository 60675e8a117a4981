#include "backup/commands.h"

namespace backup {

zub::Result<int> add_password_command(const Invocation&) {
  return zub::Error::unsupported("zub backup add-password is not part of this build yet");
}

}  // namespace backup
