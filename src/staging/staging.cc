#include "staging/staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include <fmt/core.h>

#include "format/file_entry.h"
#include "util/platform.h"
#include "util/text.h"

namespace pack {

std::atomic<std::uint64_t> NEXT_OUTPUT{0};

namespace {

using zub::Error;
using zub::Result;
namespace platform = zub::platform;

Error invalid(std::string m) { return Error::invalid_data(std::move(m)); }

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p: every missing folder up to and including `path`, mode 0o777.
Result<void> create_dirs(const std::string& path) {
  auto& os = platform::current();
  if (auto st = os.stat(path); st.ok() && S_ISDIR(st->st_mode)) return zub::ok();
  const std::string parent = parent_of(path);
  if (!parent.empty() && parent != path) ZUB_TRY(create_dirs(parent));
  auto made = os.mkdir(path, 0777);
  if (made.ok()) return zub::ok();
  // someone else made it meanwhile, or it exists as something else
  if (auto st = os.stat(path); st.ok() && S_ISDIR(st->st_mode)) return zub::ok();
  return std::move(made).take_error();
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error unsafe(std::string_view name) {
  return invalid(fmt::format("unsafe path in archive: {}", zub::display_text(name)));
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<std::string> safe_join(const std::string& root, std::string_view name) {
  std::string out = root;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = std::min(name.find('/', i), name.size());
    const std::string_view piece = name.substr(i, j - i);
    if (piece.empty() || piece == "." || piece == "..") return unsafe(name);
    out = join(out, std::string(piece));
    if (j == name.size()) break;
    i = j + 1;
  }
  return out;
}

Result<void> check_portable_name(std::string_view name) {
  ZUB_TRY(safe_join("", name));
  if (name.find('\\') != std::string_view::npos || has_nul(name)) return unsafe(name);
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return unsafe(name);
  return zub::ok();
}

namespace {

// Checks `name`, makes the root (and what is missing above it) and gives back
// its canonical path: the first steps of every output under it.
Result<std::string> canonical_root(const std::string& root, std::string_view name) {
  // refused here rather than by the first system call: folders would be made first
  if (has_nul(root) || has_nul(name)) return platform::nul_in_path();
  ZUB_TRY(safe_join("", name));
  auto& os = platform::current();
  ZUB_TRY(create_dirs(root));
  const auto st = ZUB_TRY(os.lstat(root));
  if (!S_ISDIR(st.st_mode)) return invalid("output root is not a real directory");
  return os.realpath(root);
}

}  // namespace

Result<std::string> output_path(const std::string& root, std::string_view name) {
  auto& os = platform::current();
  const std::string canonical = ZUB_TRY(canonical_root(root, name));
  std::string out = ZUB_TRY(safe_join(canonical, name));

  // Every folder from the root down to the output's parent must be real.
  std::string folder = canonical;
  std::size_t i = 0;
  const std::size_t last = name.rfind('/');
  while (true) {
    auto fs = os.lstat(folder);
    if (fs.ok()) {
      if (!S_ISDIR(fs->st_mode)) return invalid("output parent is not a real directory");
    } else if (fs.error().kind() == zub::ErrorKind::NotFound) {
      if (auto mk = os.mkdir(folder, 0777); !mk.ok()) {
        // made meanwhile by another thread staging its own output there
        if (mk.error().os_code() != EEXIST) return std::move(mk).take_error();
        const auto again = ZUB_TRY(os.lstat(folder));
        if (!S_ISDIR(again.st_mode)) return invalid("output parent is not a real directory");
      }
    } else {
      return std::move(fs).take_error();
    }
    if (last == std::string_view::npos || i > last) break;
    const std::size_t j = name.find('/', i);
    folder = join(folder, std::string(name.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

Result<PendingOutput> create_output(const std::string& root, std::string_view name) {
  return create_output(root, name, nullptr);
}

namespace {

// A folder opened only to find names in it: no read permission needed where
// the system can do that.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// What a call with the whole path would answer for a path the system cannot
// take: the walk below goes by single names, which it would accept.
bool past_path_limit(std::size_t length) { return length >= PATH_MAX; }

// Opens `piece` in `dir` as a real folder, making it when it is missing.
Result<platform::File> open_folder(const platform::File& dir, const std::string& piece, bool& made_it) {
  auto& os = platform::current();
  made_it = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto fd = os.openat(dir.fd(), piece, kFolderFlags);
    if (fd.ok()) return platform::File(fd.value());
    const int code = fd.error().os_code();
    if (code == ELOOP || code == ENOTDIR) return invalid("output parent is not a real directory");
    if (code != ENOENT || attempt > 0) return std::move(fd).take_error();
    if (auto mk = os.mkdirat(dir.fd(), piece, 0777); mk.ok()) {
      made_it = true;
    } else if (mk.error().os_code() != EEXIST) {  // else made meanwhile beside this output
      return std::move(mk).take_error();
    }
  }
  return invalid("output parent is not a real directory");
}

}  // namespace

Result<PendingOutput> create_output(const std::string& root, std::string_view name, std::vector<std::string>* made) {
  auto& os = platform::current();
  const std::string canonical = ZUB_TRY(canonical_root(root, name));
  const std::string target = ZUB_TRY(safe_join(canonical, name));

  // Every folder from the root down to the output's parent must be real. They
  // are opened one from the other without following a link, and the staging
  // file is made in the last one: a folder swapped for a link meanwhile is
  // refused, never gone through.
  auto root_fd = platform::File::open(canonical, kFolderFlags);
  if (!root_fd.ok()) {
    const int code = root_fd.error().os_code();
    if (code == ELOOP || code == ENOTDIR) return invalid("output parent is not a real directory");
    return std::move(root_fd).take_error();
  }
  platform::File dir = std::move(root_fd).value();
  std::size_t i = 0;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', i)) {
    if (past_path_limit(canonical.size() + 1 + slash)) return Error::from_errno(ENAMETOOLONG);
    bool made_it = false;
    platform::File next = ZUB_TRY(open_folder(dir, std::string(name.substr(i, slash - i)), made_it));
    if (made_it && made != nullptr) made->emplace_back(name.substr(0, slash));
    dir = std::move(next);
    i = slash + 1;
  }
  const std::string leaf(name.substr(i));
  if (!past_path_limit(target.size())) {
    // a failure of the status read counts as absence
    if (os.fstatat(dir.fd(), leaf, AT_SYMLINK_NOFOLLOW).ok()) return Error::already_exists("output already exists");
  }
  const std::string folder = parent_of(target);
  if (folder.empty()) return invalid("missing output parent");
  const int pid = os.pid();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t n = NEXT_OUTPUT.fetch_add(1, std::memory_order_relaxed);
    const std::string staging_name = fmt::format(".zub-restore-{}-{}.tmp", pid, n);
    const std::string staging = join(folder, staging_name);
    if (past_path_limit(staging.size())) return Error::from_errno(ENAMETOOLONG);
    auto fd = os.openat(dir.fd(), staging_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd.ok()) return PendingOutput(staging, target, BufferedWriter(platform::File(fd.value())));
    if (fd.error().os_code() != EEXIST) return std::move(fd).take_error();
  }
  return Error::already_exists("cannot allocate output staging file");
}

PendingOutput::PendingOutput(PendingOutput&& o) noexcept
    : staging_(std::move(o.staging_)),
      target_(std::move(o.target_)),
      writer_(std::move(o.writer_)),
      done_(o.done_),
      closed_(o.closed_) {
  o.writer_.reset();
  o.done_ = true;
}

PendingOutput::~PendingOutput() { discard(); }

void PendingOutput::discard() {
  if (done_) return;
  done_ = true;
  writer_.reset();
  (void)platform::current().unlink(staging_);
}

Result<void> PendingOutput::publish(const format::FileEntry* entry) {
  const std::string target = target_;
  ZUB_TRY(publish_leaving_folder(entry));
  // the new name is durable only once its folder is synchronised too
  return platform::sync_parent(target);
}

Result<platform::File> PendingOutput::apply(const format::FileEntry* entry) {
  auto fail = [this](Error e) -> Result<platform::File> {
    discard();
    return e;
  };
  if (done_ || !writer_) return fail(Error::other("staged output has no writer"));
  auto file_r = writer_->into_file();
  writer_.reset();
  if (!file_r.ok()) return fail(std::move(file_r).take_error());
  platform::File file = std::move(*file_r);
  auto& os = platform::current();

  if (entry != nullptr && entry->mtime >= 1) {
    if (entry->nanos > 999'999'999u) return fail(invalid("file timestamp is outside the platform range"));
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(entry->mtime), static_cast<long>(entry->nanos)}};
    if (auto r = os.futimens(file.fd(), times); !r.ok()) return fail(std::move(r).take_error());
  }
  if (entry != nullptr && entry->mode != format::kNoMode) {
    if (auto r = os.fchmod(file.fd(), entry->mode & 0777); !r.ok()) return fail(std::move(r).take_error());
  }
  return file;
}

Result<void> PendingOutput::link_into_place() {
  auto& os = platform::current();
  if (auto r = os.link(staging_, target_); !r.ok()) {
    discard();
    return std::move(r).take_error();
  }
  (void)os.unlink(staging_);
  done_ = true;
  return zub::ok();
}

Result<void> PendingOutput::publish_leaving_folder(const format::FileEntry* entry) {
  auto fail = [this](Error e) -> Result<void> {
    discard();
    return e;
  };
  platform::File file = ZUB_TRY(apply(entry));
  if (auto r = file.sync(); !r.ok()) return fail(std::move(r).take_error());
  if (auto r = file.close(); !r.ok()) return fail(std::move(r).take_error());
  return link_into_place();
}

Result<std::uint64_t> PendingOutput::close_unsynced(const format::FileEntry* entry, dev_t device) {
  auto fail = [this](Error e) -> Result<std::uint64_t> {
    discard();
    return e;
  };
  platform::File file = ZUB_TRY(apply(entry));
  const auto st = file.stat();
  if (!st.ok()) return fail(st.error());
  // a folder mounted inside the output lies outside the sync of the root's
  // file system: such a file is synchronised by itself
  if (st.value().st_dev != device) {
    if (auto r = file.sync(); !r.ok()) return fail(std::move(r).take_error());
  }
  if (auto r = file.close(); !r.ok()) return fail(std::move(r).take_error());
  closed_ = true;
  return static_cast<std::uint64_t>(st.value().st_size);
}

Result<void> PendingOutput::link_synced() {
  if (done_ || !closed_) {
    discard();
    return Error::other("staged output was not closed");
  }
  return link_into_place();
}

}  // namespace pack
