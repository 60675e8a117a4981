#include "backup/cmd.h"

// The backup repository is not part of this build yet: every backup command
// fails plainly rather than pretending to have done something.
zub::Result<int> backup_cmd_run(const std::vector<std::string>&) {
  return zub::Error::unsupported("backup repositories are not supported by this build of zub");
}
