/*
 * Exercises the platform layer through current(). The tests cover refusal of paths with a NUL
 * byte, whole-buffer reads and writes with their end-of-file and exclusive-create errors, a
 * PlatformWrapper that injects ENOSPC into one write, flock exclusion between two descriptors, and
 * the permissions of temp folders. Each file test works in its own folder from TempDir, which
 * deletes it when the test ends.
 */
#include "util/platform.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace zub::platform {
namespace {

class TempDir {
 public:
  // The folder is made by make_temp_dir under temp_dir(), so each TempDir gets a fresh, uniquely
  // named folder.
  TempDir() : path_(current().make_temp_dir(current().temp_dir(), "zub-platform-test-").value()) {}
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Platform, RefusesNulInPaths) {
  const std::string bad("a\0b", 3);
  // A call that wrongly succeeds yields an empty string here, which then fails the comparison
  // below.
  for (const auto& r : {current().stat(bad).ok() ? std::string() : current().stat(bad).error().message(),
                        current().unlink(bad).ok() ? std::string() : current().unlink(bad).error().message()})
    EXPECT_EQ(r, "file name contained an unexpected NUL byte");
  EXPECT_EQ(File::open(bad, O_RDONLY).error().kind(), ErrorKind::InvalidInput);
}

TEST(Platform, ReadsAndWritesWholeBuffers) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  File f = File::open(path, O_RDWR | O_CREAT | O_EXCL, 0600).value();
  const Bytes data = {1, 2, 3, 4, 5};
  ASSERT_TRUE(f.write_all(data).ok());
  Bytes back(5);
  ASSERT_TRUE(f.read_exact_at(back, 0).ok());
  EXPECT_EQ(back, data);
  Bytes past(3);
  // Offset 4 of the five-byte file leaves one byte for a three-byte buffer, so the second pread
  // returns 0.
  const auto r = f.read_exact_at(past, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(read_file(path).value(), data);
  EXPECT_EQ(File::open(path, O_RDWR | O_CREAT | O_EXCL, 0600).error().kind(), ErrorKind::AlreadyExists);
}

TEST(Platform, WrapperOverridesOneCall) {
  struct FullDisk : PlatformWrapper {
    int writes = 0;
    Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
      // Every write through the wrapper is counted. The first write_all needs one call for its one
      // byte, so call 2 is the first call of the second write_all.
      if (++writes == 2) return Error::from_errno(ENOSPC);
      return PlatformWrapper::write(fd, b);
    }
  } full;
  TempDir dir;
  // The wrapper took its inner platform when it was constructed, before this scope, so forwarded
  // calls reach the POSIX platform and never loop back into the wrapper itself.
  ScopedPlatform scope(full);
  File f = File::open(dir.path() + "/f", O_WRONLY | O_CREAT, 0600).value();
  const Bytes data = {1};
  EXPECT_TRUE(f.write_all(data).ok());
  const auto r = f.write_all(data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::StorageFull);
  EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
}

TEST(Platform, ExclusiveLockIsRefusedWhileHeld) {
  TempDir dir;
  const std::string path = dir.path() + "/lock";
  File a = File::open(path, O_RDWR | O_CREAT, 0600).value();
  File b = File::open(path, O_RDWR).value();
  // The two File::open calls create separate open file descriptions, so flock treats them as
  // separate holders. LOCK_NB makes the second request fail instead of blocking.
  ASSERT_TRUE(current().flock(a.fd(), LOCK_EX | LOCK_NB).ok());
  const auto r = current().flock(b.fd(), LOCK_EX | LOCK_NB);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::WouldBlock);
}

TEST(Platform, TempDirsArePrivate) {
  TempDir dir;
  const struct stat st = current().stat(dir.path()).value();
  // mkdtemp creates the folder with mode 0700, and a umask can only clear bits, never add them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zub::platform
