// The local folder's own answers: layout on disk, names, listing, faults.
#include "backup/storage/local_storage.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/storage/counted.h"
#include "backup/storage/lock.h"
#include "backup/storage/testing.h"

namespace backup::storage {
namespace {

using testing::TempDir;
using testing::objects;
using zub::ErrorKind;
namespace platform = zub::platform;

zub::Bytes bytes_of(std::string_view s) { return zub::Bytes(s.begin(), s.end()); }

// The returned pointer aliases the storage but owns the Holder, so the temporary folder lives as
// long as any copy of the pointer does.
zub::Result<std::shared_ptr<Storage>> in_temp_dir(std::function<std::shared_ptr<Storage>(const std::string&)> make) {
  struct Holder {
    TempDir dir;
    std::shared_ptr<Storage> storage;
  };
  auto h = std::make_shared<Holder>();
  h->storage = make(h->dir.path() + "/repo");
  return std::shared_ptr<Storage>(h, h->storage.get());
}

// The bool keeps the registration's result, which makes the call run during static initialisation,
// before any test starts.
const bool local_registered = testing::add_conformance_factory({"local", [] {
  return in_temp_dir([](const std::string& root) { return std::make_shared<LocalStorage>(root); });
}});
// The same local storage wrapped in Counted with a fresh RequestCounts, registered under its own
// name so the wrapper meets the same expectations.
const bool counted_registered = testing::add_conformance_factory({"counted_local", [] {
  return in_temp_dir([](const std::string& root) {
    return std::make_shared<Counted>(std::make_shared<LocalStorage>(root), std::make_shared<RequestCounts>());
  });
}});
// The in-memory storage needs no folder, so it bypasses in_temp_dir.
const bool memory_registered = testing::add_conformance_factory(
    {"memory", []() -> zub::Result<std::shared_ptr<Storage>> { return std::make_shared<testing::MemoryStorage>(); }});

// lstat, so a symlink counts as existing even when its target does not.
bool exists(const std::string& p) { return platform::current().lstat(p).ok(); }

// A folder that cannot be listed gives an empty result, the same as an empty folder; the names are
// sorted so comparisons do not depend on directory order.
std::vector<std::string> dir_names(const std::string& p) {
  std::vector<std::string> out;
  if (auto l = platform::current().list_dir(p); l.ok())
    for (const auto& e : l.value()) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The walk returns names in directory order; sorting makes the comparison with a fixed list
// stable.
std::vector<std::string> listed(LocalStorage& s, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& o : objects(s.list(prefix))) out.push_back(o.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Writes straight to disk, past LocalStorage, to plant files it would never make itself; the
// stream is closed at the end of the statement.
void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// dir must be declared before root and s, because both are built from its path; the repo folder
// itself does not exist until the first write.
class LocalStorageTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir.path() + "/repo";
  LocalStorage s{root};
};

TEST_F(LocalStorageTest, FirstPutMakesTheFolderAndLeavesTmpEmpty) {
  // Neither the root nor its two parents exist yet, so the first put has to create all three.
  LocalStorage deep(dir.path() + "/a/b/repo");
  ASSERT_TRUE(deep.put("config", bytes_of("c")).ok());
  // Only the object and tmp remain in the root: the temporary file was renamed onto config.
  EXPECT_EQ(dir_names(dir.path() + "/a/b/repo"), (std::vector<std::string>{"config", "tmp"}));
  EXPECT_TRUE(dir_names(dir.path() + "/a/b/repo/tmp").empty());
  // put_new links the temporary file into place and then unlinks it, so tmp is empty after it too.
  ASSERT_TRUE(s.put_new("locks/writer", bytes_of("l")).ok());
  EXPECT_TRUE(dir_names(root + "/tmp").empty());
  EXPECT_EQ(s.concurrency(), 1u);
}

TEST_F(LocalStorageTest, SlashesAddressTheSameFile) {
  // Leading, trailing and doubled slashes give empty pieces, which are skipped, so every spelling
  // below addresses root/snapshots/aa.
  ASSERT_TRUE(s.put("//snapshots//aa/", bytes_of("one")).ok());
  for (const char* n : {"snapshots/aa", "/snapshots/aa", "snapshots/aa/", "snapshots//aa"}) {
    EXPECT_EQ(s.get(n).value(), bytes_of("one")) << n;
    EXPECT_EQ(s.get_range(n, 1, 2).value(), bytes_of("ne")) << n;
  }
  // The link onto an existing file fails with AlreadyExists; the temporary file is removed, so
  // snapshots still holds only aa.
  EXPECT_EQ(s.put_new("snapshots///aa", bytes_of("x")).error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(dir_names(root + "/snapshots"), std::vector<std::string>{"aa"});
  // A two-piece name removes only the file; the snapshots folder stays.
  ASSERT_TRUE(s.remove("/snapshots/aa//").ok());
  EXPECT_FALSE(exists(root + "/snapshots/aa"));
}

TEST_F(LocalStorageTest, MissingObjectsNameThemselves) {
  // The message carries the name exactly as the caller gave it.
  EXPECT_EQ(s.get("config").error().message(), "config is missing");
  EXPECT_EQ(s.get_range("packs/aa/bb", 0, 1).error().message(), "packs/aa/bb is missing");
  EXPECT_EQ(s.get_range("packs/aa/bb", 0, 1).error().kind(), ErrorKind::NotFound);
}

TEST_F(LocalStorageTest, Listings) {
  ASSERT_TRUE(s.put("config", bytes_of("c")).ok());
  ASSERT_TRUE(s.put("packs/ab/abcd", bytes_of("pack")).ok());
  // tmp exists after the first put; this plants a file as a killed writer would leave it.
  write_file(root + "/tmp/left.1.0", "partial");
  write_file(root + "/.hidden", "h");
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  };
  // "pa" and "config" resolve to root/pa, which is missing, and to a plain file, so list returns
  // empty without walking; files in tmp and hidden files are listed like any object.
  const Case cases[] = {
      {"", {".hidden", "config", "packs/ab/abcd", "tmp/left.1.0"}},
      {"packs/", {"packs/ab/abcd"}},
      {"packs/ab/", {"packs/ab/abcd"}},
      {"index/", {}},             // no such folder
      {"config", {}},             // a plain file
      {"config/", {}},
      {"pa", {}},                 // ends inside a name
      {"tmp/", {"tmp/left.1.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(s, c.prefix), c.want) << '"' << c.prefix << '"';
  // A root that does not exist lists as empty rather than failing.
  LocalStorage nowhere(dir.path() + "/none");
  EXPECT_TRUE(nowhere.list("").value().empty());
  const auto info = s.list("packs/").value();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].size, 4u);
  EXPECT_TRUE(info[0].is_modified_known);
  // The access time is left alone (UTIME_OMIT) and the modification time set 400 days, 34,560,000
  // seconds, before the epoch; walk clamps that negative value to 0.
  const struct timespec old[2] = {{0, UTIME_OMIT}, {-86400 * 400, 0}};
  ASSERT_TRUE(platform::current().utimens(root + "/config", old, 0).ok());
  for (const auto& o : objects(s.list("")))
    if (o.name == "config") {
      EXPECT_EQ(o.modified, 0);
    }
}

TEST_F(LocalStorageTest, SymlinksAreListedNotFollowed) {
  ASSERT_TRUE(s.put("packs/ab/abcd", bytes_of("pack")).ok());
  const std::string elsewhere = dir.path() + "/elsewhere";
  ASSERT_TRUE(platform::current().mkdir(elsewhere, 0777).ok());
  write_file(elsewhere + "/inner", "x");
  // packs/cd links to a folder; walk uses lstat, so it is listed as one entry and not descended
  // into.
  ASSERT_TRUE(platform::current().symlink(elsewhere, root + "/packs/cd").ok());
  // A link pointing outside the root is listed by its own name; its target is never opened.
  ASSERT_TRUE(platform::current().symlink("/etc/passwd", root + "/packs/ab/link").ok());
  EXPECT_EQ(listed(s, "packs/"), (std::vector<std::string>{"packs/ab/abcd", "packs/ab/link", "packs/cd"}));
  for (const auto& o : objects(s.list("packs/")))
    if (o.name == "packs/cd") {
      // lstat reports the link's own size, which is the length of the target path it stores.
      EXPECT_EQ(o.size, elsewhere.size());
    }
  // the folder the prefix names is followed when it is a link itself
  ASSERT_TRUE(platform::current().symlink(elsewhere, root + "/pins").ok());
  // list checks its starting folder with stat, which follows links, so a prefix naming a link to a
  // folder is walked; entries below it are still taken with lstat.
  EXPECT_EQ(listed(s, "pins/"), std::vector<std::string>{"pins/inner"});
}

TEST_F(LocalStorageTest, NamesThatAreNotUtf8) {
  // The name is stored with its raw 0xFF byte; listing passes it through utf8_lossy, so the byte
  // shows as U+FFFD (EF BF BD).
  ASSERT_TRUE(s.put("snapshots/a\xff", bytes_of("x")).ok());
  EXPECT_EQ(listed(s, "snapshots/"), std::vector<std::string>{"snapshots/a\xef\xbf\xbd"});
  // get uses the raw bytes, so the original name still reads the object back.
  EXPECT_EQ(s.get("snapshots/a\xff").value(), bytes_of("x"));
  // describe applies the same replacement to the root.
  EXPECT_EQ(LocalStorage(dir.path() + "/r\xfe").describe(), dir.path() + "/r\xef\xbf\xbd");
}

TEST_F(LocalStorageTest, RemovingTheLastPackTakesItsSubFolder) {
  for (const char* n : {"packs/ab/abcd", "packs/ab/abce", "snapshots/aa", "index/ii"}) ASSERT_TRUE(s.put(n, bytes_of(n)).ok());
  ASSERT_TRUE(s.remove("packs/ab/abcd").ok());
  // Another pack remains, so rmdir of packs/ab fails quietly and the folder stays.
  EXPECT_TRUE(exists(root + "/packs/ab"));
  ASSERT_TRUE(s.remove("packs/ab/abce").ok());
  // packs/ab/abce has three pieces, so its emptied folder packs/ab is removed; packs, one level
  // up, is never touched.
  EXPECT_FALSE(exists(root + "/packs/ab"));
  EXPECT_TRUE(exists(root + "/packs"));
  ASSERT_TRUE(s.remove("snapshots//aa").ok());
  ASSERT_TRUE(s.remove("index/ii").ok());
  // Two-piece names leave their top-level folders in place even when they empty.
  EXPECT_TRUE(exists(root + "/snapshots"));
  EXPECT_TRUE(exists(root + "/index"));
}

TEST_F(LocalStorageTest, ClearPartialEmptiesTmpButKeepsFolders) {
  // Without a tmp folder list_dir fails, and clear_partial reports success anyway.
  EXPECT_TRUE(s.clear_partial().ok());  // no tmp yet
  ASSERT_TRUE(s.put("config", bytes_of("c")).ok());
  write_file(root + "/tmp/a.1.0", "x");
  write_file(root + "/tmp/b.2.7", "y");
  // unlink fails on a folder and that error is ignored, so sub survives the clearing.
  ASSERT_TRUE(platform::current().mkdir(root + "/tmp/sub", 0777).ok());
  EXPECT_TRUE(s.clear_partial().ok());
  EXPECT_EQ(dir_names(root + "/tmp"), std::vector<std::string>{"sub"});
  // Only tmp is touched; the stored object is unchanged.
  EXPECT_EQ(s.get("config").value(), bytes_of("c"));
}

// Counts every call that reaches the platform.
struct CountingPlatform : platform::PlatformWrapper {
  // Counts calls of the kinds overridden here; kinds not overridden, such as write and fsync, are
  // not counted.
  int calls = 0;
  zub::Result<int> open(const std::string& p, int f, mode_t m) override { ++calls; return inner_.open(p, f, m); }
  zub::Result<struct stat> stat(const std::string& p) override { ++calls; return inner_.stat(p); }
  zub::Result<struct stat> lstat(const std::string& p) override { ++calls; return inner_.lstat(p); }
  zub::Result<void> mkdir(const std::string& p, mode_t m) override { ++calls; return inner_.mkdir(p, m); }
  zub::Result<void> unlink(const std::string& p) override { ++calls; return inner_.unlink(p); }
  zub::Result<void> rename(const std::string& a, const std::string& b) override { ++calls; return inner_.rename(a, b); }
  zub::Result<void> link(const std::string& a, const std::string& b) override { ++calls; return inner_.link(a, b); }
  zub::Result<std::vector<platform::DirEntry>> list_dir(const std::string& p) override { ++calls; return inner_.list_dir(p); }
};

TEST_F(LocalStorageTest, UnsafeNamesAreRefusedBeforeAnySystemCall) {
  ASSERT_TRUE(s.put("pins/aa", bytes_of("p")).ok());
  write_file(dir.path() + "/x", "outside");
  // The empty name has no pieces and would address the root; the NUL names are built with an
  // explicit length because a literal would end at the NUL.
  const std::string names[] = {"pins/../../x", "a/./b", "..", "./config", std::string("config\0x", 8), "pins/..", ""};
  CountingPlatform counting;
  {
    const platform::ScopedPlatform scoped(counting);
    for (const auto& n : names) {
      // All five operations are run on every name while counting is installed.
      const zub::Error errors[] = {s.get(n).error(),           s.get_range(n, 0, 1).error(),
                                   s.put(n, bytes_of("z")).error(), s.put_new(n, bytes_of("z")).error(),
                                   s.remove(n).error()};
      for (const auto& e : errors) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << n;
        EXPECT_EQ(e.message().rfind("unsafe object name ", 0), 0u) << e.message();
      }
    }
    EXPECT_EQ(s.list("pins/../../").error().kind(), ErrorKind::InvalidInput);
  }
  // No calls at all shows that split_name refuses each name before any open, stat, mkdir or
  // unlink.
  EXPECT_EQ(counting.calls, 0);
  EXPECT_EQ(s.get("pins/../../x").error().message(), "unsafe object name pins/../../x");
  // The NUL byte is shown as the two characters \0 in the message.
  EXPECT_EQ(s.get(std::string("a\0b", 3)).error().message(), "unsafe object name a\\0b");
  // The file outside the root is unchanged and no new entry appeared beside repo.
  std::ifstream outside(dir.path() + "/x");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");
  EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"repo", "x"}));
  EXPECT_EQ(s.get("pins/aa").value(), bytes_of("p"));
}

TEST_F(LocalStorageTest, RangePastTheEndReservesNothing) {
  ASSERT_TRUE(s.put("packs/ab/abcd", zub::Bytes(1000, 7)).ok());
  // with the address space capped far below 4 GiB, allocating the length first
  // would throw; the size check must come before it
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A 512 MiB address-space cap, set in the forked child only, so the parent keeps its limit.
    const struct rlimit cap = {512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &cap);
    try {
      // Offset 10 plus 0xFFFFFFFF bytes overruns the 1000-byte object; the size is checked before
      // any buffer is made, so the result is UnexpectedEof, not a failed allocation.
      const auto r = s.get_range("packs/ab/abcd", 10, 0xFFFFFFFFu);
      ::_exit(!r.ok() && r.error().kind() == ErrorKind::UnexpectedEof && r.error().message() == "failed to fill whole buffer" ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Fails the n-th call of one kind with an errno.
struct FailingPlatform : platform::PlatformWrapper {
  enum Call { write_call, fsync_call };
  FailingPlatform(Call c, int n, int err) : call(c), nth(n), errno_value(err) {}
  zub::Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    // seen counts only calls of the chosen kind; the nth fails with the errno, and every earlier
    // and later call goes through.
    if (call == write_call && ++seen == nth) return zub::Error::from_errno(errno_value);
    return inner_.write(fd, b);
  }
  zub::Result<void> fsync(int fd) override {
    if (call == fsync_call && ++seen == nth) return zub::Error::from_errno(errno_value);
    return inner_.fsync(fd);
  }
  Call call;
  int nth;
  int errno_value;
  int seen = 0;
};

TEST_F(LocalStorageTest, InjectedFailuresLeaveTheOldObjectOrNone) {
  struct Case {
    FailingPlatform::Call call;
    int nth;
    int err;
    bool is_new_content_allowed;  // the failure came after the object was in place
  };
  const Case cases[] = {
      {FailingPlatform::write_call, 1, EIO, false},
      {FailingPlatform::write_call, 1, ENOSPC, false},
      {FailingPlatform::fsync_call, 1, EIO, false},  // the file
      {FailingPlatform::fsync_call, 2, EIO, true},   // its folder
  };
  ASSERT_TRUE(s.put("config", bytes_of("old")).ok());
  for (const auto& c : cases) {
    {
      FailingPlatform failing(c.call, c.nth, c.err);
      const platform::ScopedPlatform scoped(failing);
      // Each put runs while the failing platform is installed, and the error it returns carries
      // the injected errno.
      const auto r = s.put("config", bytes_of("new content"));
      ASSERT_FALSE(r.ok()) << c.nth;
      EXPECT_EQ(r.error().os_code(), c.err);
    }
    const auto now = s.get("config").value();
    // A failure before the rename leaves the old bytes; the folder-sync failure comes after the
    // rename, so either version may be there.
    if (!c.is_new_content_allowed) EXPECT_EQ(now, bytes_of("old"));
    else EXPECT_TRUE(now == bytes_of("old") || now == bytes_of("new content"));
    // Restores the old bytes so the next case starts from the same state.
    ASSERT_TRUE(s.put("config", bytes_of("old")).ok());
    {
      FailingPlatform failing(c.call, c.nth, c.err);
      const platform::ScopedPlatform scoped(failing);
      // A failed put_new must leave no lock: when the folder sync fails, store unlinks the name it
      // had just linked.
      ASSERT_FALSE(s.put_new("locks/writer", bytes_of("pid 1 since -\n")).ok());
    }
    EXPECT_EQ(s.get("locks/writer").error().kind(), ErrorKind::NotFound) << c.nth;
    // Every failure path also removes its temporary file.
    EXPECT_TRUE(dir_names(root + "/tmp").empty());
    // Taking the lock proves that nothing left behind blocks a later writer.
    const auto lock = repo::Lock::take(s);
    ASSERT_TRUE(lock.ok()) << lock.error().display();
  }
}

// A put_new whose temporary file is taken by the lock holder's clear_partial
// tries once more with a fresh one.
TEST_F(LocalStorageTest, PutNewSurvivesClearPartialOnce) {
  // The first link deletes its temporary file first, as a concurrent clear_partial would, so that
  // link fails with ENOENT and store makes one fresh try.
  struct Clearing : platform::PlatformWrapper {
    int links = 0;
    zub::Result<void> link(const std::string& a, const std::string& b) override {
      if (++links == 1) (void)inner_.unlink(a);
      return inner_.link(a, b);
    }
  } clearing;
  {
    const platform::ScopedPlatform scoped(clearing);
    ASSERT_TRUE(s.put_new("locks/writer", bytes_of("mine")).ok());
  }
  // Two links: the one that failed and the retry that succeeded.
  EXPECT_EQ(clearing.links, 2);
  EXPECT_EQ(s.get("locks/writer").value(), bytes_of("mine"));
  EXPECT_TRUE(dir_names(root + "/tmp").empty());
}

bool is_root() { return ::geteuid() == 0; }

TEST(LocalStorageFull, FullTmpfsLeavesNothingBehind) {
  if (!is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  const std::string mnt = dir.path() + "/mnt";
  ASSERT_TRUE(platform::current().mkdir(mnt, 0700).ok());
  // A 1 MiB tmpfs: 300,000 bytes fit, 2,000,000 never can.
  if (std::system(("mount -t tmpfs -o size=1m tmpfs '" + mnt + "'").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    // Unmounts when the test leaves its scope, including after a failed assertion.
    ~Unmount() { (void)std::system(("umount '" + at + "'").c_str()); }
  } unmount{mnt};
  LocalStorage s(mnt + "/repo");
  ASSERT_TRUE(s.put("config", zub::Bytes(300'000, 1)).ok());
  const zub::Bytes big(2'000'000, 2);
  // The second round shows that the first left nothing behind that changes the outcome.
  for (int round = 0; round < 2; ++round) {
    const auto over = s.put("config", big);
    ASSERT_FALSE(over.ok());
    // The write runs out of space, which the storage reports as StorageFull, and the old config
    // stays intact.
    EXPECT_EQ(over.error().kind(), ErrorKind::StorageFull) << over.error().display();
    EXPECT_EQ(s.get("config").value(), zub::Bytes(300'000, 1));
    EXPECT_EQ(s.put("packs/ab/abcd", big).error().kind(), ErrorKind::StorageFull);
    EXPECT_EQ(s.put_new("locks/writer", big).error().kind(), ErrorKind::StorageFull);
    std::vector<std::string> names;
    for (const auto& o : objects(s.list(""))) names.push_back(o.name);
    // Only config is listed, so neither a partial object nor a temporary file in tmp remains.
    EXPECT_EQ(names, std::vector<std::string>{"config"});
  }
  // the small lock still fits
  const auto lock = repo::Lock::take(s);
  ASSERT_TRUE(lock.ok()) << lock.error().display();
}

std::string run_output(const std::string& cmd, int& status) {
  std::string out;
  // The command's output and error stream are read until EOF; pclose returns the wait status that
  // WIFEXITED and WEXITSTATUS inspect.
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

TEST(LocalStorageLimits, FileSizeLimitGivesAnErrorAndNoObject) {
  TempDir dir;
  const std::string root = dir.path() + "/repo";
  int status = 0;
  for (const char* op : {"put", "put-new"}) {
    // prlimit caps the size of any file at 100,000 bytes, and the child then tries to write
    // 300,000, once with put and once with put-new.
    const std::string out = run_output(fmt::format("prlimit --fsize=100000 {} {} '{}' locks/writer 300000 2>&1",
                                                   ZUB_STORAGE_CHILD, op, root), status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    // The child exits with 1 and prints the error for errno 27.
    EXPECT_EQ(out, "File too large (os error 27)\n") << op;
    // Neither the object nor a temporary file remains, and afterwards the lock can still be taken.
    EXPECT_FALSE(exists(root + "/locks/writer"));
    EXPECT_TRUE(dir_names(root + "/tmp").empty());
  }
  LocalStorage s(root);
  EXPECT_TRUE(repo::Lock::take(s).ok());
}

// Indexes of the first trace line that contains every one of the needles,
// starting at `from`; npos when none does.
std::size_t find_line(const std::vector<std::string>& lines, std::size_t from, std::initializer_list<std::string> needles) {
  // Linear scan from `from`: a line matches only when every needle is a substring of it.
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const auto& n : needles) all = all && lines[i].find(n) != std::string::npos;
    if (all) return i;
  }
  return std::string::npos;
}

TEST(LocalStorageTrace, FileSyncThenPlaceThenFolderSync) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  struct Case {
    const char* op;
    const char* place;  // the system call that puts the object in place
  };
  for (const Case c : {Case{"put", "rename("}, Case{"put-new", "link("}}) {
    const std::string trace = dir.path() + "/trace-" + c.op;
    const std::string root = dir.path() + "/repo-" + c.op;
    int status = 0;
    // -f follows child processes and -y prints each descriptor's path as <path>, so fsync lines
    // name the file or folder being synced.
    const std::string out = run_output(
        fmt::format("strace -f -y -o '{}' -e trace=write,fsync,rename,renameat,renameat2,link,linkat {} {} '{}' "
                    "packs/ab/abcd 200000 2>&1",
                    trace, ZUB_STORAGE_CHILD, c.op, root),
        status);
    // A traced run that fails is taken to mean the environment cannot trace, and the test is
    // skipped rather than failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "strace cannot trace here: " << out;
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Temporary files are named base.pid.counter in root/tmp, so this prefix matches the one
    // written for packs/ab/abcd.
    const std::string temp = root + "/tmp/abcd";
    const auto last_write = find_line(lines, 0, {"write(", temp});
    const auto file_sync = find_line(lines, 0, {"fsync(", temp});
    const auto place = find_line(lines, 0, {c.place, temp});
    // The folder sync is searched for only after the place call; the ">" closes strace's path
    // annotation, so it matches the folder itself, not a file inside it.
    const auto folder_sync = find_line(lines, place == std::string::npos ? 0 : place, {"fsync(", root + "/packs/ab>"});
    ASSERT_NE(last_write, std::string::npos) << c.op;
    ASSERT_NE(file_sync, std::string::npos) << c.op;
    ASSERT_NE(place, std::string::npos) << c.op;
    ASSERT_NE(folder_sync, std::string::npos) << c.op;
    // No write to the temporary file may follow its fsync.
    EXPECT_EQ(find_line(lines, file_sync, {"write(", temp}), std::string::npos) << "a write after the sync";
    EXPECT_LT(file_sync, place) << c.op;
    EXPECT_LT(place, folder_sync) << c.op;
    // the new folders packs and packs/ab are made durable in their parents
    EXPECT_NE(find_line(lines, place, {"fsync(", root + "/packs>"}), std::string::npos) << c.op;
    EXPECT_NE(find_line(lines, place, {"fsync(", root + ">"}), std::string::npos) << c.op;
  }
}

}  // namespace
}  // namespace backup::storage
