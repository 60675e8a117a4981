// The S3 storage against a real radosgw (started by the CTest fixture).
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "backup/s3/testing.h"
#include "backup/storage/local_storage.h"
#include "cli/testing.h"
#include "backup/storage/counted.h"
#include "backup/storage/lock.h"
#include "backup/storage/testing.h"

namespace backup::s3 {
namespace {

using testing::view;
using zub::ErrorKind;

// Conformance factory that builds an S3Storage from the radosgw test configuration and passes on
// its error when that configuration is unavailable.
zub::Result<std::shared_ptr<storage::Storage>> make_radosgw_storage() {
  const S3Config config = ZUB_TRY(testing::radosgw_config());
  return std::shared_ptr<storage::Storage>(std::make_shared<S3Storage>(config, endpoint_host(config.endpoint)));
}

// The bool exists so that the factory is registered during static initialisation, before any test
// runs.
const bool registered = storage::testing::add_conformance_factory({"radosgw", make_radosgw_storage});

class Radosgw : public ::testing::Test {
 protected:
  // Without a radosgw configuration the tests are skipped. If ZUB_STORAGE_REQUIRED is set to a
  // non-empty value, they fail instead.
  void SetUp() override {
    auto c = testing::radosgw_config();
    if (!c.ok()) {
      const char* required = std::getenv("ZUB_STORAGE_REQUIRED");
      if (required && *required) FAIL() << c.error().display();
      GTEST_SKIP() << c.error().display();
    }
    config = c.value();
  }
  S3Config config;
};

TEST_F(Radosgw, ManyObjectsListedInPagesAsOneList) {
  S3Storage s(config, endpoint_host(config.endpoint));
  // 2,500 small objects, written on eight threads
  std::vector<std::thread> threads;
  // Counts failed puts across all threads; the lambdas capture it by reference.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Thread t writes every index congruent to t modulo 8, so each of 0..2499 is written exactly
      // once. The four-digit padding makes the names sort in numeric order.
      for (int i = t; i < 2500; i += 8)
        if (!s.put(fmt::format("packs/{:04}", i), view("x")).ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  // A fresh storage wrapped in Counted, so only the listing below is counted.
  storage::Counted counted(std::make_shared<S3Storage>(config, endpoint_host(config.endpoint)),
                           std::make_shared<storage::RequestCounts>());
  // list follows continuation tokens internally, so however many pages the server sends, the
  // caller gets one result.
  const auto listed = storage::testing::objects(counted.list("packs/"));
  ASSERT_EQ(listed.size(), 2500u);
  std::set<std::string> names;
  for (const auto& o : listed) {
    names.insert(o.name);
    EXPECT_EQ(o.size, 1u);
    // is_modified_known is set only when the entry's LastModified parsed.
    EXPECT_TRUE(o.is_modified_known);
  }
  EXPECT_EQ(names.size(), 2500u);
  EXPECT_EQ(*names.begin(), "packs/0000");
  // Counted records one list call, whatever the number of page requests made inside it.
  EXPECT_EQ(counted.counts().lists.load(), 1u);
}

TEST_F(Radosgw, WrongSecretIsPermissionDenied) {
  S3Config wrong = config;
  wrong.secret_access_key = "not-the-secret";
  S3Storage s(wrong, endpoint_host(wrong.endpoint));
  // All three operations must be refused as PermissionDenied, and no error text may echo the
  // secret.
  for (const auto& r : {s.get("config").error(), s.put("config", view("x")).error(), s.list("").error()}) {
    EXPECT_EQ(r.kind(), ErrorKind::PermissionDenied) << r.display();
    EXPECT_EQ(r.message().find("not-the-secret"), std::string::npos);
  }
}

TEST_F(Radosgw, KeysWithSpacesAndNonAscii) {
  S3Storage s(config, endpoint_host(config.endpoint));
  // A space, a tilde and non-ASCII bytes exercise the signer's path encoding. The space and each
  // non-ASCII byte are percent-encoded; the tilde and the slashes are kept.
  const std::string key = "snapshots/a b~c/\xc3\xa9t\xc3\xa9";
  ASSERT_TRUE(s.put(key, view("content")).ok());
  EXPECT_EQ(zub::as_text(s.get(key).value()), "content");
  // Offset 2, length 3 of "content" sends bytes=2-4 and gives "nte".
  EXPECT_EQ(zub::as_text(s.get_range(key, 2, 3).value()), "nte");
  const auto listed = storage::testing::objects(s.list("snapshots/"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, key);
  // Asks for bytes 5..14 of a 7-byte object; the short 206 body is an UnexpectedEof.
  EXPECT_EQ(s.get_range(key, 5, 10).error().kind(), ErrorKind::UnexpectedEof);
  // A start past the end gives UnexpectedEof whether the server answers 416, which fail maps so,
  // or sends a whole 200 body shorter than the end.
  EXPECT_EQ(s.get_range(key, 100, 1).error().kind(), ErrorKind::UnexpectedEof);
}

TEST_F(Radosgw, TwoStoragesRacingForTheLock) {
  // two storages with clients of their own stand for two processes
  for (int round = 0; round < 5; ++round) {
    // Both storages are rebuilt each round, so both contenders start with fresh clients.
    S3Storage a(config, endpoint_host(config.endpoint)), b(config, endpoint_host(config.endpoint));
    std::optional<zub::Result<repo::Lock>> la, lb;
    std::thread ta([&] { la.emplace(repo::Lock::take(a)); });
    std::thread tb([&] { lb.emplace(repo::Lock::take(b)); });
    ta.join();
    tb.join();
    // Exactly one of the two takes the lock.
    ASSERT_NE(la->ok(), lb->ok()) << "round " << round;
    const auto& loser = la->ok() ? *lb : *la;
    // The loser must see WouldBlock, not any other error.
    EXPECT_EQ(loser.error().kind(), ErrorKind::WouldBlock) << loser.error().display();
    (la->ok() ? la->value() : lb->value()).release();
    EXPECT_EQ(a.get("locks/writer").error().kind(), ErrorKind::NotFound);
  }
}

// The real program on s3://bucket/prefix: each command ends with its request
// report line, before any error.
TEST_F(Radosgw, CommandsOnS3WithReportLines) {
  storage::testing::TempDir home;
  const std::string location = fmt::format("s3://{}/{}", config.bucket, config.prefix);
  // Runs the program with a fresh HOME and only the given S3 variables. A nullopt value keeps that
  // variable from the child, as the missing key id case below shows. The extra entries are
  // appended to the defaults.
  const auto run = [&](std::vector<std::string> args, std::string input,
                       std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"HOME", home.path()},
        {"ZUB_S3_ENDPOINT", config.endpoint},
        {"AWS_ACCESS_KEY_ID", config.access_key_id},
        {"AWS_SECRET_ACCESS_KEY", config.secret_access_key},
        {"AWS_SESSION_TOKEN", std::nullopt},
        {"AWS_REGION", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt}};
    for (auto& e : extra) env.push_back(std::move(e));
    args.insert(args.begin(), "backup");
    // "backup" is inserted in front as the command group.
    return cli::testing::run_zub_with({args, "", input, env});
  };
  const auto init = run({"init", location, "--password-stdin"}, "password1\n");
  ASSERT_EQ(init.status, 0) << init.err;
  // init lists once, writes one object and reads none, and its report line is the whole of
  // standard error.
  EXPECT_EQ(init.err, location + ": 0 GET (0 ranged), 1 PUT, 0 DELETE, 1 LIST; 0 B down, 294 B up\n");

  const auto list = run({"list", location, "--password-stdin"}, "password1\n");
  ASSERT_EQ(list.status, 0) << list.err;
  // list reads back the single object init wrote, the same 294 bytes, using two listings.
  EXPECT_EQ(list.err, location + ": 1 GET (0 ranged), 0 PUT, 0 DELETE, 2 LIST; 294 B down, 0 B up\n");

  const auto added = run({"add-password", location, "--password-stdin"}, "password1\npassword2\n");
  ASSERT_EQ(added.status, 0) << added.err;
  // Only the counts are compared here, not the byte totals.
  EXPECT_NE(added.err.find(location + ": 3 GET (0 ranged), 3 PUT, 1 DELETE, 0 LIST;"), std::string::npos) << added.err;
  const auto by_new = run({"list", location, "--password-stdin"}, "password2\n");
  // The second password must open the repository too.
  EXPECT_EQ(by_new.status, 0) << by_new.err;

  // a run, an unchanged run and a restore that gives the same bytes back
  storage::testing::TempDir data, out;
  // Copies two documentation trees from the host as test data, so the test needs them installed.
  ASSERT_EQ(std::system(fmt::format("cp -r /usr/share/doc/libc6 /usr/share/doc/bash {}/", data.path()).c_str()), 0);
  // The second run sees unchanged data.
  for (int i = 0; i < 2; ++i) {
    const auto saved = run({"run", location, data.path(), "--password-stdin"}, "password1\n");
    ASSERT_EQ(saved.status, 0) << saved.err;
    // rfind lets the report line come after other output.
    EXPECT_NE(saved.err.rfind(location + ": "), std::string::npos) << saved.err;
  }
  const auto restored = run({"restore", location, "latest", out.path() + "/r", "--password-stdin"}, "password1\n");
  ASSERT_EQ(restored.status, 0) << restored.err;
  // The restore's standard error must begin with the report line.
  EXPECT_EQ(restored.err.substr(0, location.size() + 2), location + ": ") << restored.err;
  // diff -r returns 0 only when the restored tree matches the source exactly.
  EXPECT_EQ(std::system(fmt::format("diff -r {} {}/r", data.path(), out.path()).c_str()), 0);

  const auto wrong = run({"list", location, "--password-stdin"}, "password1\n",
                         {{"AWS_SECRET_ACCESS_KEY", std::string("wrong-secret")}});
  EXPECT_NE(wrong.status, 0);
  // The failed command still prints its report line, with the one GET it attempted, before the
  // error. The error carries the status but not the secret.
  EXPECT_EQ(wrong.err, location + ": 1 GET (0 ranged), 0 PUT, 0 DELETE, 0 LIST; 0 B down, 0 B up\n"
                       "error: S3 get config: HTTP 403\n");
  EXPECT_EQ(wrong.err.find("wrong-secret"), std::string::npos);

  // Without an access key id the command fails before any request, so no report line comes before
  // the error.
  const auto missing = run({"list", "s3://bucket/home", "--password-stdin"}, "password1\n",
                           {{"AWS_ACCESS_KEY_ID", std::nullopt}});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.err, "error: AWS_ACCESS_KEY_ID is not set (needed for s3://bucket/home)\n");
}

// A run killed during its uploads leaves its lock; once that is deleted a new
// run stores the missing packs, and the older snapshot still restores exactly.
TEST_F(Radosgw, KilledRunThenANewOne) {
  storage::testing::TempDir work;
  const std::string w = work.path(), location = fmt::format("s3://{}/{}", config.bucket, config.prefix);
  // Shell prefix that unsets two AWS variables and passes the radosgw credentials and a HOME
  // inside the work directory.
  const std::string env = fmt::format(
      "env -u AWS_SESSION_TOKEN -u AWS_REGION HOME={} ZUB_S3_ENDPOINT={} AWS_ACCESS_KEY_ID={} AWS_SECRET_ACCESS_KEY={}",
      w, config.endpoint, config.access_key_id, config.secret_access_key);
  // Runs the program through the shell, with the password file as input and all output sent to
  // out, and returns the raw system status. timeout is a command prefix placed before the binary.
  const auto zub = [&](const std::string& args, const char* timeout = "") {
    return std::system(fmt::format("{} {} {} backup {} --password-stdin < {}/pw > {}/out 2>&1", env, timeout,
                                   cli::testing::zub_path(), args, w, w)
                           .c_str());
  };
  // a holds a documentation tree; b holds 60 MB of random bytes plus a copy of that tree, so its
  // run has a large upload to be killed during.
  ASSERT_EQ(std::system(fmt::format("cd {0} && echo password1 > pw && mkdir -p a b && cp -r /usr/share/doc/bash a/ && "
                                    "head -c 60000000 /dev/urandom > b/big && cp -r a/bash b/",
                                    w)
                            .c_str()),
            0);
  ASSERT_EQ(zub(fmt::format("init {}", location)), 0);
  // This run of a is snapshot 1, which is restored at the end.
  ASSERT_EQ(zub(fmt::format("run {} {}/a", location, w)), 0);
  // killed while its packs go up: once its lock exists, not at a fixed time,
  // which a loaded machine may reach before the password is even derived
  S3Storage s(config, endpoint_host(config.endpoint));
  // Starts the run on b in the background and writes its pid to a file.
  ASSERT_EQ(std::system(fmt::format("{} {} backup run {} {}/b --password-stdin < {}/pw > {}/out 2>&1 & echo $! > {}/pid",
                                    env, cli::testing::zub_path(), location, w, w, w, w)
                            .c_str()),
            0);
  bool locked = false;
  // Polls for the lock object every 50 ms.
  for (int i = 0; i < 600 && !locked; ++i) {  // up to 30 s
    locked = s.get("locks/writer").ok();
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The status is zero only if the process still existed to be signalled.
  const int killed = std::system(fmt::format("kill -KILL $(cat {0}/pid) 2>/dev/null", w).c_str());
  // Waits up to 10 s more, until kill -0 no longer finds the process.
  for (int i = 0; i < 200 && std::system(fmt::format("kill -0 $(cat {0}/pid) 2>/dev/null", w).c_str()) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Whether the lock was left decides which path is taken below.
  const bool lock_left = s.get("locks/writer").ok();
  // a machine fast enough to finish first still checks the rest
  if (locked && killed == 0) EXPECT_TRUE(lock_left);
  // Printed so that a log shows which path the test took.
  std::printf("killed run: %s, lock %s\n", killed == 0 ? "killed" : "had ended", lock_left ? "left" : "gone");
  if (lock_left) {
    // While the stale lock exists, a new run must fail.
    EXPECT_NE(zub(fmt::format("run {} {}/b", location, w)), 0);
    ASSERT_TRUE(s.remove("locks/writer").ok());
  }
  // With the lock gone, a new run of b must succeed.
  ASSERT_EQ(zub(fmt::format("run {} {}/b", location, w)), 0);
  ASSERT_EQ(zub(fmt::format("restore {} 1 {}/r1", location, w)), 0);
  ASSERT_EQ(zub(fmt::format("restore {} latest {}/r2", location, w)), 0);
  // Snapshot 1 must still restore to a exactly, and the latest snapshot to b.
  EXPECT_EQ(std::system(fmt::format("diff -r {0}/a {0}/r1 && diff -r {0}/b {0}/r2", w).c_str()), 0);
}

}  // namespace
}  // namespace backup::s3
