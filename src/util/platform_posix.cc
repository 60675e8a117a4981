// The POSIX implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/platform.h"

namespace zub::platform {

namespace {

// A std::string can hold embedded NULs that c_str() would silently cut at, so "a\0b" would reach
// the kernel as "a". Every path call checks for them first.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Repeats the call while it returns -1 with errno EINTR. Any other result, including -1 with
// another errno, comes back unchanged, and errno is still the call's own, so the caller must read
// errno straight away.
template <class F>
auto retry(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// For calls whose return value carries no data, -1 becomes an Error from errno and any other value
// becomes success.
Result<void> check(int rc) {
  if (rc == -1) return Error::from_errno(errno);
  return ok();
}

// Expands to an early return, so it can only be used inside functions that return a Result.
#define ZUB_NO_NUL(p) \
  if (has_nul(p)) return nul_in_path()

class PosixPlatform final : public Platform {
 public:
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    ZUB_NO_NUL(path);
    // O_CLOEXEC is added to every open so the descriptors are not inherited by programs spawned
    // later.
    const int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return Error::from_errno(errno);
    return fd;
  }
  Result<int> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    ZUB_NO_NUL(name);
    const int fd = retry([&] { return ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return Error::from_errno(errno);
    return fd;
  }
  Result<void> close(int fd) override {
    // no retry on EINTR: the descriptor is gone either way on Linux
    if (::close(fd) == -1 && errno != EINTR) return Error::from_errno(errno);
    return ok();
  }
  Result<std::size_t> read(int fd, std::span<std::uint8_t> buf) override {
    const ssize_t n = retry([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) return Error::from_errno(errno);
    return static_cast<std::size_t>(n);
  }
  Result<std::size_t> pread(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) override {
    // An offset above LLONG_MAX would turn negative when cast to off_t, so it is refused with
    // EINVAL first. pwrite, seek and ftruncate use the same check.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return Error::from_errno(EINVAL);
    const ssize_t n = retry([&] { return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
    if (n < 0) return Error::from_errno(errno);
    return static_cast<std::size_t>(n);
  }
  Result<std::size_t> write(int fd, std::span<const std::uint8_t> buf) override {
    const ssize_t n = retry([&] { return ::write(fd, buf.data(), buf.size()); });
    if (n < 0) return Error::from_errno(errno);
    return static_cast<std::size_t>(n);
  }
  Result<std::size_t> pwrite(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return Error::from_errno(EINVAL);
    const ssize_t n = retry([&] { return ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
    if (n < 0) return Error::from_errno(errno);
    return static_cast<std::size_t>(n);
  }
  Result<void> fsync(int fd) override {
#ifdef F_FULLFSYNC
    // macOS: fsync alone leaves the data in the drive's cache
    if (retry([&] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return ok();
    // These errors mean the file system does not support F_FULLFSYNC, and plain fsync below is
    // used instead. Any other error is returned as is.
    if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return Error::from_errno(errno);
#endif
    return check(retry([&] { return ::fsync(fd); }));
  }
#ifdef __linux__
  bool has_sync_file_system() override { return true; }
  Result<void> sync_file_system(int fd) override { return check(retry([&] { return ::syncfs(fd); })); }
#else
  bool has_sync_file_system() override { return false; }
  // Callers are expected to test has_sync_file_system() first. Here the call fails with ENOSYS.
  Result<void> sync_file_system(int) override { return Error::from_errno(ENOSYS); }
#endif
  Result<void> seek(int fd, std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return Error::from_errno(EINVAL);
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Error::from_errno(errno);
    return ok();
  }
  Result<void> ftruncate(int fd, std::uint64_t length) override {
    if (length > static_cast<std::uint64_t>(LLONG_MAX)) return Error::from_errno(EINVAL);
    return check(retry([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }));
  }
  Result<struct stat> fstat(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) == -1) return Error::from_errno(errno);
    return st;
  }
  Result<void> flock(int fd, int operation) override {
    return check(retry([&] { return ::flock(fd, operation); }));
  }
  Result<void> fchmod(int fd, mode_t mode) override { return check(::fchmod(fd, mode)); }
  Result<void> futimens(int fd, const struct timespec times[2]) override { return check(::futimens(fd, times)); }
  Result<struct stat> fstatat(int dir_fd, const std::string& name, int flags) override {
    ZUB_NO_NUL(name);
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, flags) == -1) return Error::from_errno(errno);
    return st;
  }
  Result<void> mkdirat(int dir_fd, const std::string& name, mode_t mode) override {
    ZUB_NO_NUL(name);
    return check(::mkdirat(dir_fd, name.c_str(), mode));
  }

  Result<struct stat> stat(const std::string& path) override {
    ZUB_NO_NUL(path);
    struct stat st;
    if (::stat(path.c_str(), &st) == -1) return Error::from_errno(errno);
    return st;
  }
  Result<struct stat> lstat(const std::string& path) override {
    ZUB_NO_NUL(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) == -1) return Error::from_errno(errno);
    return st;
  }
  Result<std::vector<DirEntry>> list_dir(const std::string& path) override {
    // readdir returns null both at the end of the folder and on an error, so errno is cleared
    // before each call and only a nonzero errno afterwards marks a failure. It is saved before
    // closedir, which may change it. Entries come in readdir order, and the type may be
    // DT_UNKNOWN.
    ZUB_NO_NUL(path);
    DIR* d = ::opendir(path.c_str());
    if (!d) return Error::from_errno(errno);
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      out.push_back({e->d_name, e->d_type});
    }
    const int err = errno;
    ::closedir(d);
    if (err) return Error::from_errno(err);
    return out;
  }
  Result<void> mkdir(const std::string& path, mode_t mode) override {
    ZUB_NO_NUL(path);
    return check(::mkdir(path.c_str(), mode));
  }
  Result<void> rmdir(const std::string& path) override {
    ZUB_NO_NUL(path);
    return check(::rmdir(path.c_str()));
  }
  Result<void> unlink(const std::string& path) override {
    ZUB_NO_NUL(path);
    return check(::unlink(path.c_str()));
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    ZUB_NO_NUL(from);
    ZUB_NO_NUL(to);
    return check(::rename(from.c_str(), to.c_str()));
  }
  Result<void> link(const std::string& existing, const std::string& new_path) override {
    ZUB_NO_NUL(existing);
    ZUB_NO_NUL(new_path);
    return check(::link(existing.c_str(), new_path.c_str()));
  }
  Result<void> symlink(const std::string& target, const std::string& link_path) override {
    ZUB_NO_NUL(target);
    ZUB_NO_NUL(link_path);
    return check(::symlink(target.c_str(), link_path.c_str()));
  }
  Result<std::string> readlink(const std::string& path) override {
    ZUB_NO_NUL(path);
    // readlink does not add a NUL and silently truncates, so a result that fills the buffer may be
    // cut off. The buffer then doubles and the call is repeated. For a 300-byte target, the first
    // call returns 256, which fills 256, so the buffer grows to 512, and the second call returns
    // 300, which is kept. Growth stops with ENAMETOOLONG once the buffer reaches 1 MiB.
    std::string buf(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return Error::from_errno(errno);
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (buf.size() >= (1u << 20)) return Error::from_errno(ENAMETOOLONG);
      buf.resize(buf.size() * 2);
    }
  }
  Result<std::string> realpath(const std::string& path) override {
    ZUB_NO_NUL(path);
    // With a null buffer, realpath allocates the result with malloc, so it is copied and then
    // released with free.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return Error::from_errno(errno);
    std::string out(r);
    std::free(r);
    return out;
  }
  Result<void> utimens(const std::string& path, const struct timespec times[2], int flags) override {
    ZUB_NO_NUL(path);
    return check(::utimensat(AT_FDCWD, path.c_str(), times, flags));
  }
  Result<void> chmod(const std::string& path, mode_t mode) override {
    ZUB_NO_NUL(path);
    return check(::chmod(path.c_str(), mode));
  }
  Result<struct statvfs> statvfs(const std::string& path) override {
    ZUB_NO_NUL(path);
    struct statvfs s;
    if (::statvfs(path.c_str(), &s) == -1) return Error::from_errno(errno);
    return s;
  }
  Result<std::string> make_temp_dir(const std::string& dir, const std::string& prefix) override {
    // The single NUL check covers dir and prefix together. mkdtemp rewrites the XXXXXX in place in
    // tmpl's buffer, so tmpl becomes the path of the created folder.
    std::string tmpl = dir + "/" + prefix + "XXXXXX";
    ZUB_NO_NUL(tmpl);
    if (!::mkdtemp(tmpl.data())) return Error::from_errno(errno);
    return tmpl;
  }

  struct timespec now() override {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
  struct timespec monotonic() override {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }
  // std::nullopt tells an unset variable apart from one that is set to an empty string.
  std::optional<std::string> getenv(const std::string& name) override {
    const char* v = ::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  unsigned online_processors() override {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when the count is unknown or on error, and any value that is not positive
    // becomes 0.
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }
  int pid() override { return static_cast<int>(::getpid()); }
  std::string temp_dir() override {
    std::string dir = "/tmp";
    // An empty TMPDIR counts as unset.
    if (const char* t = ::getenv("TMPDIR"); t && *t) dir = t;
    // This calls PosixPlatform's own realpath, not current(). If canonicalising fails, for example
    // because the folder is missing, the path is returned as given.
    if (auto r = realpath(dir); r.ok()) return r.value();
    return dir;
  }
};

PosixPlatform& posix() {
  // A function-local static is built on first use, and C++ makes that first construction
  // thread-safe.
  static PosixPlatform p;
  return p;
}

// Null means the POSIX platform is in use. Only ScopedPlatform changes it, and with no
// synchronisation.
Platform* g_current = nullptr;

}  // namespace

Error nul_in_path() { return Error::invalid_input("file name contained an unexpected NUL byte"); }

Platform& current() { return g_current ? *g_current : posix(); }

// Each scope saves the pointer it replaces and restores it on destruction, so nested scopes must
// end in reverse order. An inner B restores an outer A, and A then restores the default.
ScopedPlatform::ScopedPlatform(Platform& p) : previous_(g_current) { g_current = &p; }
ScopedPlatform::~ScopedPlatform() { g_current = previous_; }

File& File::operator=(File&& o) noexcept {
  // Without the self-check, assigning a File to itself would close its own descriptor and then
  // take -1 back from release().
  if (this != &o) {
    if (fd_ >= 0) (void)current().close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) (void)current().close(fd_);
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  const int fd = ZUB_TRY(current().open(path, flags, mode));
  return File(fd);
}

// release() runs before the close, so the File stops owning the descriptor even if close fails,
// and a second close() returns success.
Result<void> File::close() {
  if (fd_ < 0) return ok();
  return current().close(release());
}

// Uses pread at offset + done, so short reads resume where they stopped and the file position is
// not moved. A return of 0 means the file ended before the buffer was full. The bytes read so far
// stay in buf.
Result<void> File::read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t n = ZUB_TRY(current().pread(fd_, buf.subspan(done), offset + done));
    if (n == 0) return Error::unexpected_eof("failed to fill whole buffer");
    done += n;
  }
  return ok();
}

// Reads from the current file position and advances it. At end of file the short count is returned
// rather than an error, and an empty buf returns 0 without any call.
Result<std::size_t> File::read_full(std::span<std::uint8_t> buf) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t n = ZUB_TRY(current().read(fd_, buf.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<void> File::write_all(std::span<const std::uint8_t> buf) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t n = ZUB_TRY(current().write(fd_, buf.subspan(done)));
    // A write that makes no progress ends the loop with an error instead of repeating forever.
    if (n == 0) return Error(ErrorKind::Other, "failed to write whole buffer");
    done += n;
  }
  return ok();
}

Result<void> File::write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t n = ZUB_TRY(current().pwrite(fd_, buf.subspan(done), offset + done));
    if (n == 0) return Error(ErrorKind::Other, "failed to write whole buffer");
    done += n;
  }
  return ok();
}

Result<struct stat> File::stat() const { return current().fstat(fd_); }

Result<void> File::sync() const { return current().fsync(fd_); }

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  File f = ZUB_TRY(File::open(path, O_RDONLY));
  const struct stat st = ZUB_TRY(f.stat());
  std::vector<std::uint8_t> out;
  // The fstat size only sizes the reservation. Reading goes on until read returns 0, so the result
  // is still complete if the file grows, shrinks or reports size 0.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const std::size_t n = ZUB_TRY(current().read(f.fd(), buf));
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<void> sync_parent(const std::string& path) {
  const auto slash = path.rfind('/');
  // The folder is everything before the last slash. "a/b/c" gives "a/b", "/c" gives "/", and "c"
  // gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  File d = ZUB_TRY(File::open(dir, O_RDONLY | O_DIRECTORY));
  // fsync on the folder itself is what makes a rename or link within it durable.
  return d.sync();
}

}  // namespace zub::platform
