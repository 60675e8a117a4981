#include "backup/commands.h"

namespace backup {

zub::Result<int> list_command(const Invocation&) {
  return zub::Error::unsupported("zub backup list is not part of this build yet");
}

}  // namespace backup
