// `zub backup copy` through the real program between local folders: the
// source config checked with the command's secret before it replaces the
// target's, and the mirror's safety rules.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "backup/forget_testing.h"

namespace backup::testing {
namespace {

const std::string MIRROR_SKIPPED =
    "--mirror skipped: the source was being written during the copy; run copy again to remove what it no longer has\n";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// The names of the copied kinds below `place`, sorted.
std::vector<std::string> copied_names(const std::string& place) {
  std::vector<std::string> out;
  for (const char* folder : {"packs", "index", "snapshots", "pins"}) {
    if (!std::filesystem::exists(place + "/" + folder)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(place + "/" + folder))
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), place).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct CopyCommand : ForgetTest {
  std::string replica = dir / "replica";

  cli::testing::Outcome copy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"copy", repo, replica};
    args.insert(args.end(), extra.begin(), extra.end());
    return z(args);
  }
  cli::testing::Outcome copy_between(const std::string& from, const std::string& to) {
    return z({"copy", from, to});
  }
};

// The edges of the places: a source without config, a target holding only
// tmp/ and locks/ objects, a leftover lock, a dry run over a damaged pack, a
// copy onto its own place, and what "already there" means.
TEST_F(CopyCommand, PlacesAndSizes) {
  const auto none = copy_between(dir / "nothing", replica);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: " + (dir / "nothing") + " is not an ZUB backup repository (no config)\n");
  EXPECT_FALSE(std::filesystem::exists(replica));

  backup(), backup();
  std::filesystem::create_directories(replica + "/tmp");
  std::filesystem::create_directories(replica + "/locks");
  write_file(replica + "/tmp/left-over", "x");
  write_file(replica + "/locks/other", "x");
  const auto first = copy();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::filesystem::exists(replica + "/config"));
  EXPECT_TRUE(std::filesystem::exists(replica + "/locks/other"));

  const std::string locked = dir / "locked";
  std::filesystem::create_directories(locked + "/locks");
  write_file(locked + "/locks/writer", "pid 7 since 2024-01-01 00:00:00\n");
  const auto blocked = copy_between(repo, locked);
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("error: another backup is writing to this repository (pid 7"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(locked + "/config"));

  // onto itself: everything is there, nothing goes, its own lock is no other writer
  const auto self = z({"copy", repo, repo, "--mirror"});
  EXPECT_EQ(self.status, 0) << self.err;
  EXPECT_TRUE(std::regex_match(self.out, std::regex("copied 0 pack\\(s\\), 0 index segment\\(s\\), 0 snapshot\\(s\\), "
                                                    "0 pin\\(s\\), 0 B; 6 already there\n"
                                                    "in \\d+\\.\\ds; checking that the copy opens on its own\n"
                                                    "the copy opens with the same credentials and lists 2 snapshot\\(s\\)\n")))
      << self.out;

  // another size is copied again; the same size is taken as there
  std::string pack_name, snapshot_file;
  for (const auto& n : copied_names(replica)) {
    if (n.rfind("snapshots/", 0) == 0) snapshot_file = replica + "/" + n;
    if (n.rfind("packs/", 0) == 0) pack_name = n;
  }
  const std::string pack = replica + "/" + pack_name;
  write_file(snapshot_file, "short");
  const std::string garbage(std::filesystem::file_size(pack), 'g');
  write_file(pack, garbage);
  const auto again = copy();
  EXPECT_EQ(again.status, 1) << again.out << again.err;  // the check of the copy reads the garbage pack's header
  EXPECT_NE(again.out.find("copied 0 pack(s), 0 index segment(s), 1 snapshot(s), 0 pin(s), "), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("\nproblem: "), std::string::npos) << again.out;
  EXPECT_EQ(read_file(pack), garbage);
  EXPECT_EQ(read_file(snapshot_file), read_file(repo + snapshot_file.substr(replica.size())));

  // a dry run over a damaged pack lists the failure and stops like a real one
  const std::string fresh = dir / "fresh";
  write_file(repo + "/" + pack_name, garbage);
  const auto dry = zub({"copy", repo, fresh, "--dry-run"});
  EXPECT_EQ(dry.status, 1);
  const std::string quoted = pack_name.substr(pack_name.rfind('/') + 1, 12);
  EXPECT_NE(dry.out.find("would copy 1 pack(s), 0 index segment(s), 0 snapshot(s), 0 pin(s), "), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("\nproblem: pack " + quoted + " is damaged or was modified\n"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.err, "the copy was stopped before anything that depends on those objects was copied\n");
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// A config that still decodes but fails its MAC, or whose slots were
// damaged, never replaces a good replica's: the copy ends with the error of
// opening it, and the replica still opens. A dry run needs no secret for it.
TEST_F(CopyCommand, DamagedSourceConfigIsNotWritten) {
  backup();
  ASSERT_EQ(copy().status, 0);
  backup();  // something new to copy, so the damaged config would come last
  const std::string good = read_file(repo + "/config"), replica_config = read_file(replica + "/config");
  ASSERT_GT(good.size(), 100u);
  for (const std::size_t at : {good.size() - 1, good.size() - 40}) {  // the MAC; the end of the last slot
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    write_file(repo + "/config", bad);
    const auto o = copy();
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("error: repository config failed authentication: modified or damaged\n"), std::string::npos)
        << at << ": " << o.err;
    EXPECT_EQ(read_file(replica + "/config"), replica_config);
    EXPECT_FALSE(std::filesystem::exists(replica + "/locks/writer"));
    const auto list = z({"list", replica});
    EXPECT_EQ(list.status, 0) << list.err;

    // no secret at all: not asked for
    const auto dry = zub({"copy", repo, replica, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("\nwould update the repository config\ndry run: nothing was changed\n"), std::string::npos)
        << dry.out;
  }
  write_file(repo + "/config", good);
  const auto o = copy();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(replica + "/config"), good);
}

// A wrong password stops the copy before the config step: the target keeps
// no config on a first copy, and says so to a later one.
TEST_F(CopyCommand, WrongSecretStopsBeforeTheConfig) {
  backup();
  const auto o = zub({"copy", repo, replica, "--password-stdin"}, "not the password\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("error: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(replica + "/config"));
  EXPECT_FALSE(std::filesystem::exists(replica + "/locks/writer"));
  EXPECT_EQ(copied_names(replica).size(), 3u);  // pack, index segment, snapshot
}

// --mirror after forget and prune on the source: refused while the source
// holds its writer lock, then removes exactly what vanished; the replica
// stays sound.
TEST_F(CopyCommand, MirrorAfterForgetAndPrune) {
  backup(300, true), backup(300, true), backup(300, true);
  ASSERT_EQ(z({"protect", repo, "2"}).status, 0);
  const auto first = copy();
  ASSERT_EQ(first.status, 0) << first.err;
  const auto copied = copied_names(replica);
  ASSERT_EQ(copied, copied_names(repo));

  ASSERT_EQ(z({"forget", repo, "1"}).status, 0);
  ASSERT_EQ(z({"unprotect", repo, "2"}).status, 0);
  ASSERT_EQ(z({"forget", repo, "2"}).status, 0);
  age_everything();
  ASSERT_EQ(z({"prune", repo, "--grace", "1"}).status, 0);
  const auto kept = copied_names(repo);
  std::size_t vanished = 0;
  for (const auto& n : copied) vanished += std::binary_search(kept.begin(), kept.end(), n) ? 0 : 1;
  ASSERT_GE(vanished, 5u);  // two snapshots, a pin, packs and old index segments

  write_file(repo + "/locks/writer", "pid 1 since 2024-01-01 00:00:00\n");
  const auto locked = copy({"--mirror"});
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(locked.out.substr(locked.out.size() - MIRROR_SKIPPED.size()), MIRROR_SKIPPED) << locked.out;
  EXPECT_EQ(locked.out.find("removed"), std::string::npos);
  std::vector<std::string> union_names = copied;
  for (const auto& n : kept)
    if (!std::binary_search(copied.begin(), copied.end(), n)) union_names.push_back(n);
  std::sort(union_names.begin(), union_names.end());
  EXPECT_EQ(copied_names(replica), union_names);  // the merged segment came, nothing went
  std::filesystem::remove(repo + "/locks/writer");

  const auto dry = copy({"--mirror", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find(fmt::format("would remove {} object(s) the source no longer has\ndry run", vanished)),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(copied_names(replica), union_names);

  const auto mirrored = copy({"--mirror"});
  EXPECT_EQ(mirrored.status, 0) << mirrored.err;
  const std::regex lines(
      "copied 0 pack\\(s\\), 0 index segment\\(s\\), 0 snapshot\\(s\\), 0 pin\\(s\\), 0 B; \\d+ already there\n"
      "in \\d+\\.\\ds; checking that the copy opens on its own\n"
      // the check runs before the mirror deletes: the forgotten two are still there
      "the copy opens with the same credentials and lists 3 snapshot\\(s\\)\n" +
      fmt::format("removed {} object\\(s\\) the source no longer has\n", vanished));
  EXPECT_TRUE(std::regex_match(mirrored.out, lines)) << mirrored.out;
  EXPECT_EQ(copied_names(replica), kept);
  EXPECT_TRUE(std::filesystem::exists(replica + "/config"));

  repo = replica;  // the replica on its own: check --read-data, drills and restores
  expect_sound();
}

// A backup of the source while the copy runs changes its snapshot listing:
// the mirror is skipped and nothing is deleted.
TEST_F(CopyCommand, MirrorSkippedWhenTheSourceChangesDuringTheCopy) {
  backup(), backup();
  ASSERT_EQ(copy().status, 0);
  ASSERT_EQ(z({"forget", repo, "1"}).status, 0);  // so the mirror would have something to remove
  const auto before = copied_names(replica);
  const std::string pause = dir / "pause";
  auto running = std::async(std::launch::async, [&] {
    return z({"copy", repo, replica, "--mirror"}, {{"ZUB_TEST_PAUSE_AT", "copy-after-listing:" + pause}});
  });
  for (int i = 0; i < 6000 && !std::filesystem::exists(pause + ".reached"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(pause + ".reached"));
  backup();
  write_file(pause + ".go", "");
  const auto o = running.get();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.substr(o.out.size() - MIRROR_SKIPPED.size()), MIRROR_SKIPPED) << o.out;
  EXPECT_EQ(copied_names(replica), before);  // and the new snapshot was listed too late to come
}

// With --recovery the recovery key opens both the source's config and the copy.
struct CopyRecovery : ProgramTest {};

TEST_F(CopyRecovery, TheRecoveryKeyServesBothChecks) {
  auto& t = *this;
  const std::string key = t.init_text();
  std::filesystem::create_directories(t.dir / "src");
  write_file(t.dir / "src/a", "some bytes");
  ASSERT_EQ(t.zub({"run", t.repo, t.dir / "src", "--password-stdin"}, LINE).status, 0);
  const auto o = t.zub({"copy", t.repo, t.dir / "replica", "--recovery"}, "", {{"ZUB_RECOVERY_KEY", key}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("the copy opens with the same credentials and lists 1 snapshot(s)\n"), std::string::npos) << o.out;
  const auto wrong = t.zub({"copy", t.repo, t.dir / "other", "--recovery"}, "", {{"ZUB_RECOVERY_KEY", "not a key"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_FALSE(std::filesystem::exists(t.dir / "other/config"));
}

}  // namespace
}  // namespace backup::testing
