#include "vault/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "vault/tree.h"

namespace zub::vault {

Result<VaultLock> VaultLock::take(const std::string& lock_path) {
  const std::size_t slash = lock_path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ZUB_TRY(make_dirs(lock_path.substr(0, slash), 0700));
  // close-on-exec: a child holding a copy would keep the lock after we let go
  auto file = ZUB_TRY(platform::File::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const auto st = ZUB_TRY(file.stat());
  if (st.st_size == 0) {
    // at offset 0 rather than appended: two openers racing here both write the
    // same single byte
    static constexpr std::uint8_t zero[] = {'0'};
    ZUB_TRY(file.write_all_at(zero, 0));
  }
  auto locked = platform::current().flock(file.fd(), LOCK_EX | LOCK_NB);
  if (!locked.ok()) {
    if (locked.error().os_code() == EWOULDBLOCK) return Error(ErrorKind::WouldBlock, std::string(kLockBusy));
    return locked.error();
  }
  return VaultLock(std::move(file));
}

}  // namespace zub::vault
