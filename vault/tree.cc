/*
 * Folder and file helpers for the vault, each going through platform::current() and reporting
 * failure as a Result. make_dirs recurses upward through parent folders, and remove_tree recurses
 * downward through a folder's entries. The two file helpers open with O_CLOEXEC, so no child
 * process inherits the descriptor.
 */
#include "vault/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "util/platform.h"

namespace zub::vault {

Result<void> make_dirs(const std::string& path, mode_t mode) {
  platform::Platform& p = platform::current();
  const auto st = p.stat(path);
  if (st.ok()) {
    if (S_ISDIR(st.value().st_mode)) return ok();
    return Error::already_exists(fmt::format("{} exists and is not a folder", path));
  }
  if (st.error().os_code() != ENOENT) return st.error();
  const std::size_t slash = path.find_last_of('/');
  // Parents come first. For "/a/b/c" with only "/a" present, this makes "/a/b", then "/a/b/c";
  // slash > 0 stops the recursion before an empty path for "/a".
  if (slash != std::string::npos && slash > 0) ZUB_TRY(make_dirs(path.substr(0, slash), mode));
  auto made = p.mkdir(path, mode);
  // EEXIST is accepted because another process may create the folder between the stat and this
  // mkdir.
  if (!made.ok() && made.error().os_code() != EEXIST) return made;
  return ok();
}

Result<void> remove_tree(const std::string& path) {
  platform::Platform& p = platform::current();
  const auto st = p.lstat(path);
  // lstat, not stat, so a link is removed itself and never followed into its target.
  if (!st.ok()) return st.error().os_code() == ENOENT ? ok() : Result<void>(st.error());
  if (!S_ISDIR(st.value().st_mode)) {
    auto r = p.unlink(path);
    return !r.ok() && r.error().os_code() == ENOENT ? ok() : r;
  }
  // Holds only the first failure; later ones are dropped, yet removal keeps going and rmdir is
  // still tried.
  Result<void> first;
  auto entries = p.list_dir(path);
  if (!entries.ok()) {
    // a folder we may not list (mode 0): let ourselves in, then try again
    (void)p.chmod(path, 0700);
    entries = p.list_dir(path);
  }
  if (!entries.ok()) {
    first = entries.error();
  } else {
    for (const auto& e : entries.value()) {
      auto r = remove_tree(path + "/" + e.name);
      if (!r.ok() && first.ok()) first = r;
    }
  }
  auto r = p.rmdir(path);
  if (!r.ok() && r.error().os_code() != ENOENT && first.ok()) first = r;
  return first;
}

Result<void> write_new_file(const std::string& path, std::string_view bytes) {
  auto f = ZUB_TRY(platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ZUB_TRY(f.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  return f.close();
}

Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  auto f = ZUB_TRY(platform::File::open(path, O_RDONLY | O_CLOEXEC));
  const auto st = ZUB_TRY(f.stat());
  if (!S_ISREG(st.st_mode)) return Error::invalid_data(fmt::format("{} is not a file", path));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Error::invalid_data(fmt::format("{} is larger than {} bytes", path, max_bytes));
  }
  // One byte more than the stat size, so a file that grew past max_bytes after the stat is still
  // caught below: with max 10 and size 10, reading 11 bytes means too large.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  const std::size_t n = ZUB_TRY(f.read_full({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  if (n > max_bytes) return Error::invalid_data(fmt::format("{} is larger than {} bytes", path, max_bytes));
  out.resize(n);
  return out;
}

}  // namespace zub::vault
