/*
 * Builds the 16-byte verified record from a sequence number and the current clock, and writes it
 * to the state folder under the repository's id. `mark_verified` returns success without writing
 * when `state_dir()` yields nothing.
 */
#include "backup/repo/verified_state.h"

#include "backup/repo/local_state.h"
#include "util/platform.h"

namespace backup::repo {

zub::Bytes encode_verified(std::uint64_t seq, std::int64_t seconds) {
  zub::Bytes out;
  zub::put_le<std::uint64_t>(out, seq);
  zub::put_le<std::int64_t>(out, seconds);
  return out;
}

std::int64_t unix_now() {
  const std::int64_t s = zub::platform::current().now().tv_sec;
  return s < 0 ? 0 : s;
}

zub::Result<void> mark_verified(const Repo& repo, std::uint64_t seq) {
  const auto dir = state_dir();
  if (!dir) return zub::ok();
  return write_state_file(state_file_path(*dir, "verified", repo.id()), encode_verified(seq, unix_now()));
}

}  // namespace backup::repo
