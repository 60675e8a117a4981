// `zub backup copy` through the real program, as one table over local folders
// and S3 locations on the radosgw of the CTest fixture: both directions, two
// prefixes of one bucket and two buckets.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/s3/testing.h"
#include "backup/storage/location.h"
#include "cli/testing.h"

namespace backup::repo::replicate {
namespace {

using storage::testing::TempDir;

// The default input of zub(): sent on standard input with --password-stdin, one password per line,
// as the two-line input of add-password below shows.
constexpr const char* PASSWORD = "password one\n";
// The notice a stopped copy must print somewhere on its error stream; expect_stopped searches for
// it.
const std::string STOPPED = "the copy was stopped before anything that depends on those objects was copied\n";

// Where a place lives: a local folder, a prefix in the fixture's bucket, or a prefix in a second
// bucket named after it with "-other".
enum class Place { Local, S3, OtherBucket };

struct Row {
  const char* name;
  Place source, target;
};

// gtest calls this to print a failing row by its name rather than by its bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class CopyTable : public ::testing::TestWithParam<Row> {
 protected:
  // Only rows that touch S3 need the fixture's S3 config; when it cannot be had they skip, unless
  // ZUB_STORAGE_REQUIRED is set and non-empty, in which case they fail.
  void SetUp() override {
    const Row row = GetParam();
    if (row.source != Place::Local || row.target != Place::Local) {
      auto c = s3::testing::radosgw_config();
      if (!c.ok()) {
        const char* required = std::getenv("ZUB_STORAGE_REQUIRED");
        if (required && *required) FAIL() << c.error().display();
        GTEST_SKIP() << c.error().display();
      }
      s3_ = c.value();
      // the test's own storages open the S3 locations as zub does
      ::setenv("ZUB_S3_ENDPOINT", s3_.endpoint.c_str(), 1);
      ::setenv("AWS_ACCESS_KEY_ID", s3_.access_key_id.c_str(), 1);
      ::setenv("AWS_SECRET_ACCESS_KEY", s3_.secret_access_key.c_str(), 1);
      ::unsetenv("AWS_SESSION_TOKEN");
      ::unsetenv("AWS_REGION");
      // The second bucket must exist before any place in it is created, so it is made once per
      // instance here.
      if (row.target == Place::OtherBucket) make_other_bucket();
    }
  }

  // Creates the bucket with a PUT on the bucket itself; 200 means it was made, and 409 is also
  // accepted so that a bucket left by an earlier instance or run does not fail the test.
  void make_other_bucket() {
    s3::S3Config c = s3_;
    c.bucket = s3_.bucket + "-other";
    s3::S3Storage bucket(c, s3::endpoint_host(c.endpoint));
    const auto made = bucket.request("PUT", "", {}, {}, {}, [](std::uint16_t) { return std::uint64_t{1} << 16; });
    ASSERT_TRUE(made.ok()) << made.error().display();
    ASSERT_TRUE(made.value().status == 200 || made.value().status == 409) << made.value().status;
  }

  // A new place of the kind: a folder, or a prefix of its own
  std::string place(Place kind, const std::string& tag) {
    if (kind == Place::Local) return dir_.path() + "/" + tag;
    const std::string bucket = kind == Place::S3 ? s3_.bucket : s3_.bucket + "-other";
    return fmt::format("s3://{}/{}/{}", bucket, s3_.prefix, tag);
  }

  // Opens a location the way zub does, so the tests can inspect and tamper with places behind the
  // program's back.
  std::unique_ptr<storage::Storage> open(const std::string& location) {
    return std::move(storage::open_storage(location)).value();
  }

  // Runs the real program with "backup" put first; a non-empty input also adds --password-stdin,
  // so passing "" runs without it. ZUB_PASSWORD and ZUB_RECOVERY_KEY are unset, HOME and the state
  // dir point into the temp dir, and the S3 settings are passed through.
  cli::testing::Outcome zub(std::vector<std::string> args, const std::string& input = PASSWORD,
                            std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    args.insert(args.begin(), "backup");
    if (!input.empty()) args.push_back("--password-stdin");
    std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"HOME", dir_.path()},
        {"ZUB_STATE_DIR", dir_.path() + "/state"},
        {"ZUB_PASSWORD", std::nullopt},
        {"ZUB_RECOVERY_KEY", std::nullopt},
        {"ZUB_S3_ENDPOINT", s3_.endpoint},
        {"AWS_ACCESS_KEY_ID", s3_.access_key_id},
        {"AWS_SECRET_ACCESS_KEY", s3_.secret_access_key},
        {"AWS_SESSION_TOKEN", std::nullopt},
        {"AWS_REGION", std::nullopt}};
    // Extra entries such as ZUB_TEST_KILL_AT or ZUB_TEST_PAUSE_AT follow the base ones.
    env.insert(env.end(), extra.begin(), extra.end());
    return cli::testing::run_zub_with({args, "", input, env});
  }

  // A source repository with `runs` backups, each adding a file to the data.
  std::string make_source(int runs) {
    const std::string source = place(GetParam().source, "source");
    data_ = dir_.path() + "/data";
    // The data starts as a copy of the system's bash documentation, so the first backup stores
    // real files.
    EXPECT_EQ(std::system(fmt::format("mkdir -p {0} && cp -r /usr/share/doc/bash {0}/", data_).c_str()), 0);
    const auto init = zub({"init", source});
    EXPECT_EQ(init.status, 0) << init.err;
    // With two runs the tests expect two packs, two index segments and two snapshots.
    for (int i = 0; i < runs; ++i) add_backup(source);
    return source;
  }

  void add_backup(const std::string& source) {
    // A new random file of 300000 bytes per call, named new0, new1 and so on by files_, so each
    // backup holds content no earlier snapshot has.
    EXPECT_EQ(std::system(fmt::format("head -c 300000 /dev/urandom > {}/new{}", data_, files_++).c_str()), 0);
    const auto run = zub({"run", source, data_});
    EXPECT_EQ(run.status, 0) << run.err;
  }

  // name -> size of everything stored at `location`
  std::map<std::string, std::uint64_t> listing(const std::string& location) {
    // Lists under the empty prefix, so config and locks are included and a comparison of two
    // listings also catches a lock or config written.
    std::map<std::string, std::uint64_t> out;
    for (const auto& o : storage::testing::objects(open(location)->list(""))) out[o.name] = o.size;
    return out;
  }

  // Names come out in the map's sorted order, which is why packs[0] in a later test is the first
  // pack by name.
  std::vector<std::string> names(const std::string& location, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& [n, size] : listing(location))
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    return out;
  }

  // The main line of a real copy, the config line when `config`, the timing
  // and check lines.
  static std::regex copied(int packs, int segments, int snapshots, int pins, int there, bool config,
                           int listed) {
    // Matches the whole output: the counts line with a size in B, KB, MB or GB, the config line
    // only when config is set, then the timing and check lines. For example copied(0, 0, 0, 0, 7,
    // false, 2) is a copy that finds all 7 objects present, leaves the config and lists 2
    // snapshots.
    return std::regex(fmt::format("copied {} pack\\(s\\), {} index segment\\(s\\), {} snapshot\\(s\\), {} pin\\(s\\), "
                                  "[0-9.]+ [KMG]?B; {} already there\n{}"
                                  "in \\d+\\.\\ds; checking that the copy opens on its own\n"
                                  "the copy opens with the same credentials and lists {} snapshot\\(s\\)\n",
                                  packs, segments, snapshots, pins, there,
                                  config ? "updated the repository config\n" : "", listed));
  }

  // Stays default-built on LocalToLocal rows, where zub() then passes its empty endpoint and keys.
  s3::S3Config s3_;
  TempDir dir_;
  std::string data_;
  // Counts the random files made so far and so names the next one.
  int files_ = 0;
};

// Restores equal the source's, a second run copies nothing, changed key slots
// replace the config last, a dry run neither locks nor writes, and another
// repository is refused.
TEST_P(CopyTable, CopiesUpdatesAndRefuses) {
  // Two backups give two packs, two segments and two snapshots; protecting snapshot 1 adds the
  // single pin the first copy must count.
  const std::string source = make_source(2), target = place(GetParam().target, "replica");
  ASSERT_EQ(zub({"protect", source, "1"}).status, 0);

  const auto first = zub({"copy", source, target});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(std::regex_match(first.out, copied(2, 2, 2, 1, 0, true, 2))) << first.out;
  // one request line per S3 storage: the source, the target, the target once
  // more for its check
  std::vector<std::string> report_lines;
  // Splits the error stream into whole lines; text after a last newline is not collected.
  for (std::size_t at = 0, end; (end = first.err.find('\n', at)) != std::string::npos; at = end + 1)
    report_lines.push_back(first.err.substr(at, end - at));
  // Source line first, then the target's two; a LocalToLocal copy must leave the error stream
  // empty.
  std::vector<std::string> expected_starts;
  if (GetParam().source != Place::Local) expected_starts.push_back(source + ": ");
  if (GetParam().target != Place::Local) expected_starts.insert(expected_starts.end(), 2, target + ": ");
  ASSERT_EQ(report_lines.size(), expected_starts.size()) << first.err;
  for (std::size_t i = 0; i < report_lines.size(); ++i)
    EXPECT_EQ(report_lines[i].rfind(expected_starts[i], 0), 0u) << report_lines[i];

  for (const auto& [from, tag] : {std::pair{source, "from-source"}, std::pair{target, "from-replica"}}) {
    const auto r = zub({"restore", from, "latest", dir_.path() + "/" + tag});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Compares the two restores with each other, then the replica's restore with the data itself.
  EXPECT_EQ(std::system(fmt::format("diff -r {0}/from-source {0}/from-replica && diff -r {1} {0}/from-replica",
                                    dir_.path(), data_)
                            .c_str()),
            0);

  const auto again = zub({"copy", source, target});
  ASSERT_EQ(again.status, 0) << again.err;
  // 7 = 2 packs + 2 segments + 2 snapshots + 1 pin, all found already there.
  EXPECT_TRUE(std::regex_match(again.out, copied(0, 0, 0, 0, 7, false, 2))) << again.out;

  // another password on the source and a new backup: a copy stopped just
  // before its config step leaves the old config beside the new snapshot;
  // the next one replaces it
  const auto old_config = open(target)->get("config").value();
  // add-password reads the current and the new password as two input lines.
  ASSERT_EQ(zub({"add-password", source}, "password one\npassword two\n").status, 0);
  add_backup(source);
  // The status expected is 128 plus the signal number, the form for a process ended by SIGKILL.
  const auto killed = zub({"copy", source, target}, PASSWORD, {{"ZUB_TEST_KILL_AT", "copy-before-config"}});
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(open(target)->get("config").value(), old_config);
  // Three snapshots show the new backup reached the target before the kill, while the config is
  // still the old one.
  EXPECT_EQ(names(target, "snapshots/").size(), 3u);
  // The killed copy never released its lock, and a copy stops at a held lock, as the blocked copy
  // below shows.
  ASSERT_TRUE(open(target)->remove("locks/writer").ok());  // the killed copy's
  const auto updated = zub({"copy", source, target});
  ASSERT_EQ(updated.status, 0) << updated.err;
  // 10 = the 7 earlier objects plus the new backup's pack, segment and snapshot; only the config
  // is written this time.
  EXPECT_TRUE(std::regex_match(updated.out, copied(0, 0, 0, 0, 10, true, 3))) << updated.out;
  EXPECT_EQ(open(target)->get("config").value(), open(source)->get("config").value());
  // The replica opens with the password added on the source, so the new config arrived.
  EXPECT_EQ(zub({"list", target}, "password two\n").status, 0);

  // a dry run goes past another writer's lock, writes nothing and leaves the lock as it was
  add_backup(source);
  // A lock of another writer, with text chosen by the test; the refusal below quotes its pid.
  const std::string foreign = "pid 4242 since 2024-01-01 00:00:00\n";
  ASSERT_TRUE(open(target)->put("locks/writer", zub::as_bytes(foreign)).ok());
  const auto before = listing(target);
  // Empty input, so no --password-stdin; even with --mirror the listing and the foreign lock must
  // stay as they were.
  const auto dry = zub({"copy", source, target, "--dry-run", "--mirror"}, "");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(std::regex_match(dry.out, std::regex("would copy 1 pack\\(s\\), 1 index segment\\(s\\), 1 snapshot\\(s\\), "
                                                   "0 pin\\(s\\), [0-9.]+ KB; 10 already there\n"
                                                   "dry run: nothing was changed\n")))
      << dry.out;
  EXPECT_EQ(listing(target), before);
  EXPECT_EQ(zub::as_text(open(target)->get("locks/writer").value()), foreign);
  // A real copy, by contrast, stops with status 1 at the same lock.
  const auto blocked = zub({"copy", source, target});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("error: another backup is writing to this repository (pid 4242"), std::string::npos)
      << blocked.err;
  ASSERT_TRUE(open(target)->remove("locks/writer").ok());

  // a place holding another repository
  const std::string other = place(GetParam().target, "other");
  // A repository of its own, whose config does not match the source's.
  ASSERT_EQ(zub({"init", other}).status, 0);
  const auto refused = zub({"copy", source, other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" holds a different repository; a copy needs an empty place or an earlier copy of this "
                             "one\n"),
            std::string::npos)
      << refused.err;
  // The refusal came before any snapshot was written into the other repository.
  EXPECT_EQ(names(other, "snapshots/").size(), 0u);
}

// A damaged pack and one that vanishes after the listing are failures that
// keep everything after the packs away; a first copy killed after its packs
// leaves a place that a later copy refuses.
TEST_P(CopyTable, DamagedVanishingAndKilled) {
  // The first pack by name is the one damaged or removed; the second is the one a stopped copy
  // still stores.
  const std::string source = make_source(2);
  auto src = open(source);
  const auto packs = names(source, "packs/");
  ASSERT_EQ(packs.size(), 2u);
  // The first 12 characters of the pack's id, the part a problem line names.
  const std::string first_pack = packs[0], quoted = first_pack.substr(first_pack.rfind('/') + 1, 12);
  const zub::Bytes good = src->get(first_pack).value();

  // Checks a copy stopped by one bad pack: status 1, one good pack copied, a problem line naming
  // the bad one, the stop notice, and a target holding only packs[1], without index, snapshot,
  // config or lock.
  const auto expect_stopped = [&](const cli::testing::Outcome& o, const std::string& target, const std::string& why) {
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(std::regex_match(o.out, std::regex("copied 1 pack\\(s\\), 0 index segment\\(s\\), 0 snapshot\\(s\\), "
                                                   "0 pin\\(s\\), [0-9.]+ KB; 0 already there\n"
                                                   "problem: pack " + quoted + " " + why + "\n")))
        << o.out;
    EXPECT_NE(o.err.find(STOPPED), std::string::npos) << o.err;
    const auto left = listing(target);
    ASSERT_EQ(left.size(), 1u);  // the good pack, and no lock
    EXPECT_EQ(left.begin()->first, packs[1]);
  };

  zub::Bytes bad = good;
  // Flips one bit in the middle of the pack so the copy finds it damaged.
  bad[bad.size() / 2] ^= 1;
  ASSERT_TRUE(src->put(first_pack, bad).ok());
  const std::string damaged_target = place(GetParam().target, "damaged");
  expect_stopped(zub({"copy", source, damaged_target}), damaged_target, "is damaged or was modified");
  // Restores the good bytes so each later case starts from an intact source.
  ASSERT_TRUE(src->put(first_pack, good).ok());

  const std::string vanished_target = place(GetParam().target, "vanished"), pause = dir_.path() + "/pause";
  // Runs the copy in the background and pauses it after its listing; it creates pause.reached and
  // goes on once pause.go exists.
  auto running = std::async(std::launch::async, [&] {
    return zub({"copy", source, vanished_target}, PASSWORD, {{"ZUB_TEST_PAUSE_AT", "copy-after-listing:" + pause}});
  });
  // Waits at most 6000 × 10 ms, that is 60 s, for the copy to reach the pause.
  for (int i = 0; i < 6000 && !std::filesystem::exists(pause + ".reached"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The pack vanishes between the listing and its read, so the copy reports it missing.
  ASSERT_TRUE(src->remove(first_pack).ok());
  ASSERT_EQ(std::system(fmt::format("touch {}.go", pause).c_str()), 0);
  expect_stopped(running.get(), vanished_target, "is missing");
  ASSERT_TRUE(src->put(first_pack, good).ok());

  const std::string killed_target = place(GetParam().target, "killed");
  const auto killed = zub({"copy", source, killed_target}, PASSWORD, {{"ZUB_TEST_KILL_AT", "copy-after-packs"}});
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(names(killed_target, "packs/"), packs);
  EXPECT_FALSE(open(killed_target)->get("config").ok());
  // Packs without a config make the place neither empty nor a repository, so this copy refuses it
  // and still writes no config.
  const auto refused = zub({"copy", source, killed_target});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" is not empty and is not a repository\n"), std::string::npos) << refused.err;
  EXPECT_FALSE(open(killed_target)->get("config").ok());
}

// Five rows cover each direction between local and S3, and S3 into a second bucket; each instance
// takes its row's name.
INSTANTIATE_TEST_SUITE_P(Places, CopyTable,
                         ::testing::Values(Row{"LocalToLocal", Place::Local, Place::Local},
                                           Row{"LocalToS3", Place::Local, Place::S3},
                                           Row{"S3ToLocal", Place::S3, Place::Local},
                                           Row{"S3ToS3", Place::S3, Place::S3},
                                           Row{"S3ToS3OtherBucket", Place::S3, Place::OtherBucket}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace backup::repo::replicate
