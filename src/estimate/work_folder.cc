#include "estimate/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace estimate {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether `st` still names the folder held open as `fd`: a sweeper may have
// removed it between mkdtemp and our lock.
bool still_there(const std::string& path, const zub::platform::File& fd) {
  auto& os = zub::platform::current();
  auto a = os.lstat(path);
  auto b = fd.stat();
  return a.ok() && b.ok() && a->st_dev == b->st_dev && a->st_ino == b->st_ino && b->st_nlink > 0;
}

// Removes the folders of `prefix` whose owner is gone. Only folders of the
// owner of `mine` (the folder just made) are touched: a folder planted by
// another user is never entered.
void sweep_abandoned(const std::string& temp, const std::string& prefix, const struct stat& mine,
                     const std::string& mine_path) {
  auto& os = zub::platform::current();
  auto list = os.list_dir(temp);
  if (!list.ok()) return;
  for (const auto& e : *list) {
    if (e.name.size() != prefix.size() + 6 || e.name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = temp + "/" + e.name;
    if (path == mine_path) continue;
    auto st = os.lstat(path);
    if (!st.ok() || !S_ISDIR(st->st_mode) || st->st_uid != mine.st_uid || (st->st_mode & 077) != 0) continue;
    auto fd = os.open(path, kDirFlags);
    if (!fd.ok()) continue;
    zub::platform::File dir(*fd);
    auto opened = dir.stat();
    if (!opened.ok() || opened->st_ino != st->st_ino || opened->st_dev != st->st_dev) continue;
    // held by a live owner: leave it
    if (!os.flock(dir.fd(), LOCK_EX | LOCK_NB).ok()) continue;
    remove_tree(path);
  }
}

}  // namespace

void remove_tree(const std::string& path) {
  auto& os = zub::platform::current();
  auto st = os.lstat(path);
  if (!st.ok()) return;
  if (S_ISDIR(st->st_mode)) {
    if (auto list = os.list_dir(path); list.ok())
      for (const auto& e : *list) remove_tree(path + "/" + e.name);
    (void)os.rmdir(path);
  } else {
    (void)os.unlink(path);
  }
}

zub::Result<WorkFolder> WorkFolder::create(const std::string& prefix) {
  auto& os = zub::platform::current();
  const std::string temp = os.temp_dir();
  // a sweeper of another process may take a fresh folder in the instant before
  // it is locked; then it is gone and another is made
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = ZUB_TRY(os.make_temp_dir(temp, prefix));
    auto fd = os.open(path, kDirFlags);
    if (!fd.ok()) {
      (void)os.rmdir(path);
      return std::move(fd).take_error();
    }
    zub::platform::File dir(*fd);
    if (os.flock(dir.fd(), LOCK_EX | LOCK_NB).ok() && still_there(path, dir)) {
      if (auto st = dir.stat(); st.ok()) sweep_abandoned(temp, prefix, *st, path);
      return WorkFolder(std::move(path), std::move(dir));
    }
  }
  return zub::Error::other("cannot make a private work folder in " + temp);
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  remove_tree(path_);
}

zub::Result<zub::platform::File> create_private_file(int dir_fd, const std::string& name) {
  const int fd =
      ZUB_TRY(zub::platform::current().openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return zub::platform::File(fd);
}

}  // namespace estimate
