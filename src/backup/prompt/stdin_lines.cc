/*
 * Holds the single stdin reader, built on first use, and reads all its remaining lines as secrets
 * under its lock.
 */
#include "backup/prompt/prompt.h"
#include "backup/prompt/shared_stdin.h"

namespace backup::prompt {

SharedStdin& shared_stdin() {
  static SharedStdin s;
  return s;
}

zub::Result<std::vector<SecretText>> stdin_lines() {
  auto& in = shared_stdin();
  const std::lock_guard lock(in.mutex);
  return read_all_lines(in.reader);
}

}  // namespace backup::prompt
