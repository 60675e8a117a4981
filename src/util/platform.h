// The one door to the operating system.
//
// Every file, folder, clock, environment and process call of the product goes
// through `platform::current()`, so a test can swap in a `PlatformWrapper` that
// overrides one call (fail the third write with ENOSPC, freeze the clock, ...).
// Calls return Result values; errno becomes an Error here and nowhere else.
// Interrupted calls (EINTR) are retried. Every call taking a path refuses one
// with an interior NUL byte ("file name contained an unexpected NUL byte").
// The current platform may be called from any thread; swapping it is for tests,
// while no other thread uses it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace zub::platform {

// One entry of a folder listing ("." and ".." left out).
struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_* value, DT_UNKNOWN when the file system does not say
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Files by descriptor.
  virtual Result<int> open(const std::string& path, int flags, mode_t mode = 0) = 0;
  virtual Result<int> openat(int dir_fd, const std::string& name, int flags, mode_t mode = 0) = 0;
  virtual Result<void> close(int fd) = 0;
  virtual Result<std::size_t> read(int fd, std::span<std::uint8_t> buf) = 0;
  virtual Result<std::size_t> pread(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  virtual Result<std::size_t> write(int fd, std::span<const std::uint8_t> buf) = 0;
  virtual Result<std::size_t> pwrite(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) = 0;
  // Full synchronisation: F_FULLFSYNC where the system has it (macOS), else fsync.
  virtual Result<void> fsync(int fd) = 0;
  // Whether sync_file_system exists here (Linux syncfs); where it does not,
  // each file is synchronised on its own with fsync.
  virtual bool has_sync_file_system() = 0;
  // syncfs(2): writes out every change to the file system that holds `fd` and
  // waits for it; fails with the write-back errors met on that file system
  // since `fd` was opened or last passed here (Linux 5.8 and later).
  virtual Result<void> sync_file_system(int fd) = 0;
  // lseek(2) to an absolute offset.
  virtual Result<void> seek(int fd, std::uint64_t offset) = 0;
  virtual Result<void> ftruncate(int fd, std::uint64_t length) = 0;
  virtual Result<struct stat> fstat(int fd) = 0;
  // flock(2) operation (LOCK_SH / LOCK_EX / LOCK_UN, | LOCK_NB).
  virtual Result<void> flock(int fd, int operation) = 0;
  virtual Result<void> fchmod(int fd, mode_t mode) = 0;
  virtual Result<void> futimens(int fd, const struct timespec times[2]) = 0;
  // fstatat(2) and mkdirat(2) of one name in an open folder; `flags` may hold
  // AT_SYMLINK_NOFOLLOW.
  virtual Result<struct stat> fstatat(int dir_fd, const std::string& name, int flags) = 0;
  virtual Result<void> mkdirat(int dir_fd, const std::string& name, mode_t mode) = 0;

  // Paths.
  virtual Result<struct stat> stat(const std::string& path) = 0;
  virtual Result<struct stat> lstat(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>> list_dir(const std::string& path) = 0;
  virtual Result<void> mkdir(const std::string& path, mode_t mode) = 0;
  virtual Result<void> rmdir(const std::string& path) = 0;
  virtual Result<void> unlink(const std::string& path) = 0;
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> link(const std::string& existing, const std::string& new_path) = 0;
  virtual Result<void> symlink(const std::string& target, const std::string& link_path) = 0;
  virtual Result<std::string> readlink(const std::string& path) = 0;
  virtual Result<std::string> realpath(const std::string& path) = 0;
  // utimensat(2) with AT_FDCWD; `flags` may hold AT_SYMLINK_NOFOLLOW.
  virtual Result<void> utimens(const std::string& path, const struct timespec times[2], int flags) = 0;
  virtual Result<void> chmod(const std::string& path, mode_t mode) = 0;
  virtual Result<struct statvfs> statvfs(const std::string& path) = 0;
  // mkdtemp(3) of "<dir>/<prefix>XXXXXX": a new private folder (mode 0700).
  virtual Result<std::string> make_temp_dir(const std::string& dir, const std::string& prefix) = 0;

  // Process and machine.
  virtual struct timespec now() = 0;        // wall clock, UTC
  virtual struct timespec monotonic() = 0;  // for elapsed times
  virtual std::optional<std::string> getenv(const std::string& name) = 0;
  virtual unsigned online_processors() = 0;  // 0 when unknown
  virtual int pid() = 0;
  // $TMPDIR, else /tmp, canonicalised.
  virtual std::string temp_dir() = 0;
};

// The platform in use: the POSIX one unless a test swapped it.
Platform& current();

// Installs `p` as the current platform for the scope's lifetime (tests).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

// Forwards every call to the platform that was current when it was made; tests
// derive from it and override the one call they want to change.
class PlatformWrapper : public Platform {
 public:
  PlatformWrapper() : inner_(current()) {}
  Result<int> open(const std::string& p, int f, mode_t m) override { return inner_.open(p, f, m); }
  Result<int> openat(int d, const std::string& n, int f, mode_t m) override { return inner_.openat(d, n, f, m); }
  Result<void> close(int fd) override { return inner_.close(fd); }
  Result<std::size_t> read(int fd, std::span<std::uint8_t> b) override { return inner_.read(fd, b); }
  Result<std::size_t> pread(int fd, std::span<std::uint8_t> b, std::uint64_t o) override { return inner_.pread(fd, b, o); }
  Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override { return inner_.write(fd, b); }
  Result<std::size_t> pwrite(int fd, std::span<const std::uint8_t> b, std::uint64_t o) override { return inner_.pwrite(fd, b, o); }
  Result<void> fsync(int fd) override { return inner_.fsync(fd); }
  bool has_sync_file_system() override { return inner_.has_sync_file_system(); }
  Result<void> sync_file_system(int fd) override { return inner_.sync_file_system(fd); }
  Result<void> seek(int fd, std::uint64_t o) override { return inner_.seek(fd, o); }
  Result<void> ftruncate(int fd, std::uint64_t l) override { return inner_.ftruncate(fd, l); }
  Result<struct stat> fstat(int fd) override { return inner_.fstat(fd); }
  Result<void> flock(int fd, int op) override { return inner_.flock(fd, op); }
  Result<void> fchmod(int fd, mode_t m) override { return inner_.fchmod(fd, m); }
  Result<void> futimens(int fd, const struct timespec t[2]) override { return inner_.futimens(fd, t); }
  Result<struct stat> fstatat(int d, const std::string& n, int f) override { return inner_.fstatat(d, n, f); }
  Result<void> mkdirat(int d, const std::string& n, mode_t m) override { return inner_.mkdirat(d, n, m); }
  Result<struct stat> stat(const std::string& p) override { return inner_.stat(p); }
  Result<struct stat> lstat(const std::string& p) override { return inner_.lstat(p); }
  Result<std::vector<DirEntry>> list_dir(const std::string& p) override { return inner_.list_dir(p); }
  Result<void> mkdir(const std::string& p, mode_t m) override { return inner_.mkdir(p, m); }
  Result<void> rmdir(const std::string& p) override { return inner_.rmdir(p); }
  Result<void> unlink(const std::string& p) override { return inner_.unlink(p); }
  Result<void> rename(const std::string& a, const std::string& b) override { return inner_.rename(a, b); }
  Result<void> link(const std::string& a, const std::string& b) override { return inner_.link(a, b); }
  Result<void> symlink(const std::string& t, const std::string& l) override { return inner_.symlink(t, l); }
  Result<std::string> readlink(const std::string& p) override { return inner_.readlink(p); }
  Result<std::string> realpath(const std::string& p) override { return inner_.realpath(p); }
  Result<void> utimens(const std::string& p, const struct timespec t[2], int f) override { return inner_.utimens(p, t, f); }
  Result<void> chmod(const std::string& p, mode_t m) override { return inner_.chmod(p, m); }
  Result<struct statvfs> statvfs(const std::string& p) override { return inner_.statvfs(p); }
  Result<std::string> make_temp_dir(const std::string& d, const std::string& p) override { return inner_.make_temp_dir(d, p); }
  struct timespec now() override { return inner_.now(); }
  struct timespec monotonic() override { return inner_.monotonic(); }
  std::optional<std::string> getenv(const std::string& n) override { return inner_.getenv(n); }
  unsigned online_processors() override { return inner_.online_processors(); }
  int pid() override { return inner_.pid(); }
  std::string temp_dir() override { return inner_.temp_dir(); }

 protected:
  Platform& inner_;
};

// An owned file descriptor, closed on destruction (errors of that close are
// ignored: call close() to see them, e.g. after writing).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  ~File();

  static Result<File> open(const std::string& path, int flags, mode_t mode = 0);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { const int fd = fd_; fd_ = -1; return fd; }
  Result<void> close();

  // Reads exactly buf.size() bytes at offset, else UnexpectedEof
  // "failed to fill whole buffer".
  Result<void> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Reads until buf is full or the file ends; returns the count read.
  Result<std::size_t> read_full(std::span<std::uint8_t> buf) const;
  // Writes all of buf, else "failed to write whole buffer".
  Result<void> write_all(std::span<const std::uint8_t> buf) const;
  Result<void> write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) const;
  Result<struct stat> stat() const;
  Result<void> sync() const;

 private:
  int fd_ = -1;
};

// Whole-file helpers.
Result<std::vector<std::uint8_t>> read_file(const std::string& path);
// Syncs the folder that holds `path` (after a rename or a link).
Result<void> sync_parent(const std::string& path);

// The error every path call gives for a path with an interior NUL byte.
Error nul_in_path();

}  // namespace zub::platform
