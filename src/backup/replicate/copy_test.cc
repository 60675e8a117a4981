// The copy as a library, on a repository that the real program made: what
// only a storage of the test's own can show (hostile names, threads that do
// not start or that fault, write errors, the batch size).
#include "backup/replicate/copy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "backup/replicate/copy_internal.h"
#include "backup/replicate/object_names.h"
#include "backup/storage/local_storage.h"
#include "backup/storage/testing.h"
#include "cli/testing.h"

namespace backup::repo::replicate {
namespace {

using storage::ObjectInfo;
using storage::testing::ForwardingStorage;
using storage::testing::MemoryStorage;
using storage::testing::TempDir;

constexpr const char* PASSWORD = "password one";

// The secret a command would read, and a target check that passes.
class PasswordChecks : public Checks {
 public:
  zub::Result<const crypto::Unlock*> unlock() override {
    ++unlocks;
    return &unlock_;
  }
  zub::Result<bool> check_target(const CopyReport&) override {
    ++checks;
    return true;
  }
  int unlocks = 0, checks = 0;

 private:
  crypto::Unlock unlock_ = crypto::Unlock::with_password(zub::as_bytes(PASSWORD));
};

// Every name a storage holds, sorted.
std::vector<std::string> names_in(storage::Storage& s) {
  std::vector<std::string> out;
  for (const auto& o : storage::testing::objects(s.list(""))) out.push_back(o.name);
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t count_prefix(const std::vector<std::string>& names, const std::string& prefix) {
  return std::count_if(names.begin(), names.end(), [&](const auto& n) { return n.rfind(prefix, 0) == 0; });
}

// A repository made by zub from `runs` backups, each adding a file; and
// `unchanged` more runs that add only snapshots.
struct CopyLib : ::testing::Test {
  TempDir dir;
  std::string repo = dir.path() + "/repo/R";

  void make(int runs, int unchanged = 0) {
    std::filesystem::create_directories(dir.path() + "/src");
    ASSERT_EQ(zub({"init", repo}).status, 0);
    for (int i = 0; i < runs + unchanged; ++i) {
      if (i < runs) {
        std::ofstream f(dir.path() + "/src/f" + std::to_string(i), std::ios::binary);
        for (int j = 0; j < 20000; ++j) f << j * (i + 7) << ' ';
      }
      const auto o = zub({"run", repo, dir.path() + "/src"});
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }

  cli::testing::Outcome zub(std::vector<std::string> args) {
    args.insert(args.begin(), "backup");
    return cli::testing::run_zub_with({args, "", "", {{"ZUB_STATE_DIR", dir.path() + "/state"},
                                                     {"ZUB_PASSWORD", PASSWORD},
                                                     {"ZUB_NEW_PASSWORD", PASSWORD},
                                                     {"ZUB_RECOVERY_KEY", std::nullopt}}});
  }
};

TEST(CopyMap, LaterEntryOfANameWins) {
  const auto m = map({{"a", 1}, {"b", 2}, {"a", 3}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a").size, 3u);
  EXPECT_EQ(m.at("b").size, 2u);
}

// A source that lists names of every bad shape next to its real objects, and
// answers each of them with a pin's empty bytes.
class HostileNames : public ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  static std::vector<std::string> bad() {
    const std::string h(64, 'c');
    return {"pins/../../x", "pins/../../../escaped", "packs/../../" + h, "packs/cd/" + h, "index/" + std::string(64, 'C'),
            "snapshots/" + h + "/../../../y", "pins/" + h.substr(1), "other/" + h};
  }
  zub::Result<zub::Bytes> get(const std::string& n) override {
    for (const auto& b : bad())
      if (n == b) return zub::Bytes{};
    return inner_.get(n);
  }
  zub::Result<std::vector<ObjectInfo>> list(const std::string& p) override {
    auto listed = ZUB_TRY(inner_.list(p));
    for (const auto& b : bad())
      if (b.rfind(p, 0) == 0) listed.push_back({b, 0, 0, false});
    return listed;
  }
};

// A target that records every name written to it.
class Recording : public ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  zub::Result<void> put(const std::string& n, zub::ByteView d) override {
    const std::lock_guard lock(mutex);
    written.push_back(n);
    return inner_.put(n, d);
  }
  zub::Result<void> remove(const std::string& n) override {
    const std::lock_guard lock(mutex);
    removed.push_back(n);
    return inner_.remove(n);
  }
  std::mutex mutex;
  std::vector<std::string> written, removed;
};

TEST_F(CopyLib, OnlyWellFormedNamesAreCopiedOrMirrored) {
  make(2);
  storage::LocalStorage real_source(repo);
  HostileNames source(real_source);
  const std::string place = dir.path() + "/out/a/b/T";
  storage::LocalStorage real_target(place);
  Recording target(real_target);
  PasswordChecks checks;
  const auto report = copy(source, target, false, false, checks);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_TRUE(report.value().failures.empty());
  for (const auto& n : target.written) EXPECT_TRUE(kind_of(n) || n == "config" || n == "locks/writer") << n;
  EXPECT_EQ(report.value().copied_pins, 0u);
  // nothing beside the target: out/a/b holds only T, out/a only b
  for (const auto& d : {dir.path() + "/out", dir.path() + "/out/a", dir.path() + "/out/a/b"}) {
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(d)) entries.push_back(e.path().filename());
    EXPECT_EQ(entries.size(), 1u) << d;
  }
  EXPECT_EQ(names_in(real_target), [&] {
    auto n = names_in(real_source);
    n.erase(std::remove_if(n.begin(), n.end(), [](const auto& x) { return x.rfind("locks/", 0) == 0; }), n.end());
    return n;
  }());

  // a mirror leaves every target name that is not well formed alone, even
  // one the source does not have
  const std::string h(64, 'd');
  const std::vector<std::string> odd_names{"index/" + std::string(64, 'D'), "packs/ab/" + h, "snapshots/x",
                                           "pins/" + h + ".tmp"};
  for (const auto& odd : odd_names)
    ASSERT_TRUE(real_target.put(odd, zub::as_bytes("x")).ok());
  target.removed.clear();
  const auto mirrored = copy(source, target, true, false, checks);
  ASSERT_TRUE(mirrored.ok()) << mirrored.error().display();
  EXPECT_EQ(mirrored.value().removed, 0u);
  EXPECT_EQ(target.removed, std::vector<std::string>{"locks/writer"});  // the lock's release alone
  for (const auto& odd : odd_names) EXPECT_TRUE(real_target.get(odd).ok()) << odd;
}

// Threads that cannot be started are that object's error of kind other: the
// copy stops, the objects before it stay, nothing that depends on them and
// no config is written, and the lock is gone.
TEST_F(CopyLib, ThreadThatCannotStartStopsTheCopy) {
  make(3);
  storage::LocalStorage source(repo);
  MemoryStorage target;
  PasswordChecks checks;
  int started = 0;
  const StartThread refuse_second = [&](std::function<void()> body) {
    if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  const auto report = copy_with(source, target, false, false, checks, refuse_second);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), zub::ErrorKind::Other);
  EXPECT_EQ(report.error().message().rfind("could not start a copy thread: ", 0), 0u) << report.error().message();
  const auto names = names_in(target);
  // T is 4 (the memory target): the first batch started one thread, which finished
  EXPECT_EQ(count_prefix(names, "packs/"), 1u);
  EXPECT_EQ(count_prefix(names, "index/") + count_prefix(names, "snapshots/") + count_prefix(names, "locks/"), 0u);
  EXPECT_FALSE(target.get("config").ok());
  EXPECT_EQ(checks.unlocks, 0);
}

// A fault inside a copy thread is contained and reported.
TEST_F(CopyLib, FaultInACopyThreadIsOther) {
  make(1);
  storage::LocalStorage real_source(repo);
  struct Throwing : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    zub::Result<zub::Bytes> get(const std::string& n) override {
      if (n.rfind("index/", 0) == 0) throw std::bad_alloc();
      return inner_.get(n);
    }
  } source(real_source);
  MemoryStorage target;
  PasswordChecks checks;
  const auto report = copy(source, target, false, false, checks);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), zub::ErrorKind::Other);
  EXPECT_EQ(report.error().message(), "a copy thread panicked");
  EXPECT_EQ(count_prefix(names_in(target), "packs/"), 1u);
  EXPECT_FALSE(target.get("config").ok());
  EXPECT_FALSE(target.get("locks/writer").ok());
}

// A write refused with kind not found or invalid data is a failure of that
// object; any other kind ends the copy with the error.
TEST_F(CopyLib, TargetWriteErrorsByKind) {
  make(2);
  storage::LocalStorage source(repo);
  struct Refusing : MemoryStorage {
    zub::ErrorKind kind = zub::ErrorKind::InvalidData;
    zub::Result<void> put(const std::string& n, zub::ByteView d) override {
      if (n.rfind("packs/", 0) == 0 && !refused.exchange(true)) return zub::Error(kind, "refused by the test");
      return MemoryStorage::put(n, d);
    }
    std::atomic<bool> refused{false};
  };
  PasswordChecks checks;
  {
    Refusing target;
    const auto report = copy(source, target, false, false, checks);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report.value().failures, std::vector<std::string>{"refused by the test"});
    EXPECT_EQ(report.value().copied_packs, 1u);
    EXPECT_EQ(count_prefix(names_in(target), "index/"), 0u);
    EXPECT_FALSE(target.get("config").ok());
  }
  {
    Refusing target;
    target.kind = zub::ErrorKind::PermissionDenied;
    const auto report = copy(source, target, false, false, checks);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), "refused by the test");
    EXPECT_FALSE(target.get("config").ok());
    EXPECT_FALSE(target.get("locks/writer").ok());
  }
}

// With an S3-like side (concurrency 4) copy threads overlap, never more than
// four at once; two local folders copy one object at a time.
TEST_F(CopyLib, BatchesOfTheLargerConcurrency) {
  make(1, 6);  // seven snapshots
  storage::LocalStorage real_source(repo);
  struct Watching : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    zub::Result<zub::Bytes> get(const std::string& n) override {
      const int now = ++in_flight;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --in_flight;
      return inner_.get(n);
    }
    std::atomic<int> in_flight{0}, most{0};
  };
  PasswordChecks checks;
  {
    Watching source(real_source);
    MemoryStorage target;
    const auto report = copy(source, target, false, false, checks);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report.value().copied_snapshots, 7u);
    EXPECT_LE(source.most.load(), 4);
    EXPECT_GE(source.most.load(), 2);
  }
  {
    Watching source(real_source);
    TempDir other;
    storage::LocalStorage target(other.path() + "/T");
    const auto report = copy(source, target, false, false, checks);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(source.most.load(), 1);
  }
}

}  // namespace
}  // namespace backup::repo::replicate
