// The journal-guided scan on real folders against a real repository's trees,
// with synthetic change sets: what it lists from the disk, what it takes from
// the previous snapshot, what it compares and when it refuses; and the backup
// run that uses it.
#include "backup/journal/journal_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "backup/crypto/testing.h"
#include "backup/journal/on_disk.h"
#include "backup/repo/backup_testing.h"
#include "walk/walk.h"

namespace backup::repo::journal_scan {
namespace {

using namespace repo::testing;

// Fails the listing of one folder the first `times` times it is asked for.
class FailingListing : public zub::platform::PlatformWrapper {
 public:
  // Only an exact string match on `path` fails, so tests pass the same absolute form built by
  // `at(...)`. Every other folder, and this one after `times` failures, is listed normally.
  FailingListing(std::string path, int times) : path_(std::move(path)), times_(times) {}
  zub::Result<std::vector<zub::platform::DirEntry>> list_dir(const std::string& p) override {
    // The count drops before the error is returned, so with `times` 1 a second listing of the same
    // folder, for example by a fallback full walk, succeeds. EACCES produces the "Permission
    // denied (os error 13)" text the tests expect.
    if (p == path_ && times_ > 0) {
      --times_;
      return zub::Error::from_errno(EACCES);
    }
    return inner_.list_dir(p);
  }

 private:
  std::string path_;
  int times_;
};

// A source of four folders: the source folder, a, a/b and Ärger (a name
// whose lower case is not ASCII), with a file in each and a symbolic link.
struct JournalScan : RunFixture {
  // This is the root tree of the snapshot made by snapshot_now. Every scan in the fixture compares
  // against it, so snapshot_now must run before scan.
  Id previous_root{};

  // Four folders hold one regular file each. These four folders are why the table's taken and
  // compared counts come to 4 when nothing is listed as changed.
  void build() {
    file("f1", random_bytes(100, 1));
    folder("a");
    file("a/a1", random_bytes(200, 2));
    folder("a/b");
    file("a/b/b1", random_bytes(300, 3));
    folder("Ärger");
    file("Ärger/c1", random_bytes(400, 4));
    ASSERT_EQ(::symlink("f1", at("link").c_str()), 0);
  }
  void snapshot_now() {
    age_folders();
    // The previous snapshot is a real backup run, so its trees are the ones the scan later reads
    // through the repository.
    previous_root = backup().snapshot.tree;
  }

  Outcome scan(const ChangeSet& changes, std::uint64_t& skipped) {
    // The index is read afresh on each call so that trees written by the latest backup are found.
    // `trees` is captured by reference, which is sound because the scan runs to completion inside
    // this call.
    const LocationMap index = repo.index().value();
    const BlobSource trees = blob_source(repo, index);
    const TreeReader read = [&trees](const Id& id) { return read_tree(trees, id); };
    return journal_scan::scan(read, src, previous_root, changes, skipped);
  }

  // The full walk of the source as it is now, by name.
  std::map<std::string, pack::InputFile> walk() {
    std::map<std::string, pack::InputFile> out;
    // The error callback returns ok for every error, so an entry that cannot be read is left out
    // instead of failing the walk.
    auto all = pack::collect_with(src, [](const std::string&, const zub::Error&) { return zub::ok(); });
    EXPECT_TRUE(all.ok());
    for (auto& f : *all) out.emplace(f.name, std::move(f));
    return out;
  }

  // The scan's list holds exactly what the full walk finds, each record as
  // the walk makes it (folders' change times are not kept in trees).
  void expect_same_as_walk(const std::vector<pack::InputFile>& inputs) {
    auto expected = walk();
    std::map<std::string, const pack::InputFile*> got;
    // Each name must appear once; a duplicate is reported, and only its first copy is compared
    // below.
    for (const auto& f : inputs) EXPECT_TRUE(got.emplace(f.name, &f).second) << "twice: " << f.name;
    // Equal sizes plus the lookup of every expected name rule out both missing and extra entries.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [name, want] : expected) {
      ASSERT_TRUE(got.count(name)) << name;
      const pack::InputFile& f = *got[name];
      EXPECT_EQ(f.path, want.path) << name;
      EXPECT_EQ(f.kind, want.kind) << name;
      EXPECT_EQ(f.size, want.size) << name;
      EXPECT_EQ(f.link, want.link) << name;
      EXPECT_EQ(f.mode, want.mode) << name;
      EXPECT_EQ(f.mtime, want.mtime) << name;
      EXPECT_EQ(f.mtime_nanos, want.mtime_nanos) << name;
      // Stamps are compared only for entries of kind 0.
      if (f.kind == 0) {
        EXPECT_EQ(pack::stamp_of(f), pack::stamp_of(want)) << name;
      }
    }
  }
};

// the table leaves the trailing fields of most rows at their defaults
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct ScanCase {
  const char* name;
  std::function<void(JournalScan&)> before;  // ahead of the previous snapshot
  std::function<void(JournalScan&)> change;  // after it, behind the journal's back or not
  // Folder paths are relative to the source, with "" for the source folder itself, and written in
  // lower case as the journal gives them (compare "ärger" for Ärger).
  std::vector<std::string> changed;
  std::vector<std::string> read_whole;
  // The default of 20 is more than the four folders, so every untouched folder gets compared.
  std::uint64_t spot_checks = 20;
  std::string refused;  // empty: Done
  // These are the expected read_from_disk, from_previous and compared counts, then skipped. They
  // are checked only when `refused` is empty.
  std::uint64_t read = 0, taken = 0, compared = 0, skipped = 0;
  // Set to false where the scan's list is meant to differ from a fresh walk, for example a record
  // kept from the previous snapshot or a folder that was skipped.
  bool same_as_walk = true;
  std::string failing_listing;  // relative folder whose first listing fails
};

// Used as the `before` or `change` step of rows that need none.
void nothing(JournalScan&) {}

// Rows are positional: name, before, change, changed, read_whole, spot_checks, refused, then read,
// taken, compared, skipped, same_as_walk, failing_listing. For example, "read_whole" of "a" gives
// read 2 (a and a/b) and taken 2 (the source folder and Ärger). The case rename gives read 3
// (source, A, A/b) and taken 1 (Ärger).
const ScanCase kCases[] = {
    {"unchanged with empty sets", nothing, nothing, {}, {}, 20, "", 0, 4, 4},
    {"source folder in changed", nothing, nothing, {""}, {}, 20, "", 1, 3, 3},
    {"source folder in read_whole has no effect", nothing, nothing, {}, {""}, 20, "", 0, 4, 4},
    {"new file in a changed folder", nothing,
     [](JournalScan& t) { t.file("a/new", random_bytes(5, 9)); }, {"a"}, {}, 20, "", 1, 3, 3},
    {"read_whole lists everything below", nothing, nothing, {}, {"a"}, 20, "", 2, 2, 2},
    {"a changed folder with capitals is looked up in lower case", nothing,
     [](JournalScan& t) { t.file("Ärger/new", random_bytes(5, 9)); }, {"ärger"}, {}, 20, "", 1, 3, 3},
    {"letter-case rename inside a changed folder is listed whole", nothing,
     [](JournalScan& t) { ASSERT_EQ(::rename(t.at("a").c_str(), t.at("A").c_str()), 0); }, {""}, {}, 20, "", 3, 1,
     1},
    {"new subfolder of a changed folder is listed whole", nothing,
     [](JournalScan& t) {
       // The folder a/new has no subtree in the previous snapshot, so it is listed along with a:
       // read 2. The source folder, a/b and Ärger are taken and compared: 3 each.
       t.folder("a/new");
       t.file("a/new/x", random_bytes(5, 9));
     },
     {"a"}, {}, 20, "", 2, 3, 3},
    {"changed folder under an untouched parent", nothing,
     [](JournalScan& t) { t.file("a/b/new", random_bytes(5, 9)); }, {"a/b"}, {}, 20, "", 1, 3, 3},
    {"multiply linked file in a changed folder", nothing,
     [](JournalScan& t) { ASSERT_EQ(::link(t.at("a/a1").c_str(), t.at("Ärger/h").c_str()), 0); }, {"a"}, {}, 0,
     "a/a1 has several hard links, which the journal scan does not handle"},
    {"multiply linked file in an untouched folder",
     [](JournalScan& t) { ASSERT_EQ(::link(t.at("a/a1").c_str(), t.at("a/a2").c_str()), 0); }, nothing, {}, {}, 20,
     "", 0, 4, 4},
    {"deleted changed folder", nothing,
     [](JournalScan& t) { ASSERT_EQ(shell("rm -r '" + t.at("a/b") + "'").second, 0); }, {"a/b"}, {}, 20,
     "a/b changed without its parent folder being listed as changed"},
    {"changed folder that became a link to a folder", nothing,
     [](JournalScan& t) {
       // Replacing a/b with a link to a folder is refused with the same reason as deleting it,
       // because its parent a is not listed as changed.
       ASSERT_EQ(shell("rm -r '" + t.at("a/b") + "'").second, 0);
       ASSERT_EQ(::symlink("../Ärger", t.at("a/b").c_str()), 0);
     },
     {"a/b"}, {}, 20, "a/b changed without its parent folder being listed as changed"},
    {"unreadable changed folder is skipped and counted", nothing, nothing, {"a"}, {}, 20, "", 1, 2, 2, 1, false,
     "a"},
    {"compared folder that gained a FIFO", nothing,
     [](JournalScan& t) {
       // A FIFO is not archived, so Ärger's compared listing still matches its tree and the scan
       // is Done with all 4 compared.
       ASSERT_EQ(::mkfifo(t.at("Ärger/fifo").c_str(), 0644), 0);
       t.age_folders();  // the walk would see the folder's new time; the tree keeps its old one
     },
     {}, {}, 20, "", 0, 4, 4},
    {"compared folder that gained a name that is not UTF-8", nothing,
     [](JournalScan& t) {
       // As with the FIFO, a name that is not UTF-8 is not archived, so it does not count as a
       // difference.
       write_file(t.at("Ärger/\xff"), random_bytes(3, 9));
       t.age_folders();
     },
     {}, {}, 20, "", 0, 4, 4},
    {"file changed only in change time and mode", nothing,
     [](JournalScan& t) { ASSERT_EQ(::chmod(t.at("a/a1").c_str(), 0600), 0); }, {}, {}, 20, "", 0, 4, 4, 0, false},
    {"file in the source folder changed in size", nothing,
     [](JournalScan& t) { t.file("f1", random_bytes(101, 1)); }, {}, {}, 20,
     "the source folder/f1 changed without the journal saying so"},
    {"file changed in modification time", nothing,
     [](JournalScan& t) { set_mtime(t.at("a/b/b1"), kOld, 5); }, {}, {}, 20,
     "a/b/b1 changed without the journal saying so"},
    {"compared folder with a new entry", nothing,
     [](JournalScan& t) { t.file("Ärger/new", random_bytes(5, 9)); }, {}, {}, 20,
     "the entries of Ärger changed without the journal saying so"},
    {"compared entry of another kind", nothing,
     [](JournalScan& t) {
       // The name stays but the link becomes a regular file; the kind change alone causes the
       // refusal.
       ASSERT_EQ(::unlink(t.at("link").c_str()), 0);
       t.file("link", random_bytes(5, 9));
     },
     {}, {}, 20, "the source folder/link changed without the journal saying so"},
    {"spot_checks 0 compares nothing", nothing, [](JournalScan& t) { t.file("f1", random_bytes(101, 1)); }, {}, {},
     0, "", 0, 4, 0, 0, false},
    {"fewer untouched folders than spot checks", nothing, nothing, {"a"}, {}, 2, "", 1, 3, 2},
    {"a '..' piece in changed", nothing, nothing, {"a/../ärger"}, {}, 20, "a/../ärger is not a plain folder path"},
    {"a '.' piece in read_whole", nothing, nothing, {"a"}, {"./a"}, 20, "./a is not a plain folder path"},
};

// Each row of kCases becomes one instance of the Case test below.
struct ScanTable : JournalScan, ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTable, Case) {
  const ScanCase& c = GetParam();
  build();
  // `before` shapes what the previous snapshot records, and `change` alters the disk afterwards.
  // This is what lets a row change something the change set does not mention.
  c.before(*this);
  snapshot_now();
  c.change(*this);
  ChangeSet changes;
  changes.changed.insert(c.changed.begin(), c.changed.end());
  changes.read_whole.insert(c.read_whole.begin(), c.read_whole.end());
  changes.spot_checks = c.spot_checks;

  std::optional<FailingListing> failing;
  std::optional<zub::platform::ScopedPlatform> scoped;
  // The listing is wrapped only for rows that name a failing folder. Both values are optional so
  // that other rows use the unwrapped platform.
  if (!c.failing_listing.empty()) {
    failing.emplace(at(c.failing_listing), 1);
    scoped.emplace(*failing);
  }
  std::uint64_t skipped = 0;
  ::testing::internal::CaptureStderr();
  auto outcome = scan(changes, skipped);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The wrapper ends before the expectations, so the comparison walk in expect_same_as_walk lists
  // through the normal platform.
  scoped.reset();

  // Refused rows check only the reason; their counts are not looked at.
  if (!c.refused.empty()) {
    ASSERT_TRUE(std::holds_alternative<Refused>(outcome));
    EXPECT_EQ(std::get<Refused>(outcome).reason, c.refused);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Done>(outcome))
      << (std::holds_alternative<Refused>(outcome) ? std::get<Refused>(outcome).reason
                                                   : std::get<zub::Error>(outcome).message());
  const Done& done = std::get<Done>(outcome);
  EXPECT_TRUE(done.info.used);
  EXPECT_FALSE(done.info.refused);
  EXPECT_EQ(done.info.read_from_disk, c.read);
  EXPECT_EQ(done.info.from_previous, c.taken);
  EXPECT_EQ(done.info.compared, c.compared);
  // The scan itself never counts multiply linked files; JournalRun below notes that only a full
  // walk does.
  EXPECT_EQ(done.info.multi_link_files, 0u);
  EXPECT_EQ(skipped, c.skipped);
  if (c.skipped > 0) {
    // A folder that cannot be listed prints exactly one "skipped" line, with its absolute path.
    EXPECT_EQ(err, "skipped: " + at(c.failing_listing) + ": Permission denied (os error 13)\n");
  }
  if (c.same_as_walk) expect_same_as_walk(done.inputs);
}

INSTANTIATE_TEST_SUITE_P(EdgeList, ScanTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  // Parameterised test names may hold only letters, digits and '_', so every other character of
  // the row name becomes '_'.
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

TEST_F(JournalScan, RecordsFromTheTreeCostNoDiskAccessAndKeepThePreviousMetadata) {
  build();
  snapshot_now();
  // behind the journal's back and in no compared folder: the record still
  // says what the previous snapshot said
  ASSERT_EQ(::chmod(at("a/b/b1").c_str(), 0600), 0);
  std::uint64_t skipped = 0;
  // Nothing is listed as changed and no spot checks are asked for, so every folder's entries come
  // from the previous trees and a/b/b1's chmod goes unseen.
  auto outcome = scan(ChangeSet{{}, {}, 0}, skipped);
  ASSERT_TRUE(std::holds_alternative<Done>(outcome));
  const auto& inputs = std::get<Done>(outcome).inputs;
  const auto it = std::find_if(inputs.begin(), inputs.end(), [](const auto& f) { return f.name == "a/b/b1"; });
  ASSERT_NE(it, inputs.end());
  // This is the mode at snapshot time; the file on disk is now 0600.
  EXPECT_EQ(it->mode, 0644u);
  EXPECT_EQ(it->path, src + "/a/b/b1");
  EXPECT_EQ(it->size, 300u);
}

TEST_F(JournalScan, NamesThatAreNotArchivedWarnInAChangedFolder) {
  build();
  snapshot_now();
  write_file(at("a/\xff"), random_bytes(3, 9));
  ASSERT_EQ(::mkfifo(at("a/fifo").c_str(), 0644), 0);
  std::uint64_t skipped = 0;
  ::testing::internal::CaptureStderr();
  auto outcome = scan(ChangeSet{{"a"}, {}, 20}, skipped);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<Done>(outcome));
  // Entries that are not archived only warn; they do not add to `skipped`.
  EXPECT_EQ(skipped, 0u);
  // The non-UTF-8 warning gives the absolute path with the bad byte shown as U+FFFD, while the
  // FIFO warning below gives the relative name.
  EXPECT_NE(err.find("warning: not archived (name is not UTF-8): " + src + "/a/\uFFFD\n"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: not archived (special file): a/fifo\n"), std::string::npos) << err;
  expect_same_as_walk(std::get<Done>(outcome).inputs);
}

TEST_F(JournalScan, TheSourceFolderThatCannotBeListedFails) {
  build();
  snapshot_now();
  FailingListing failing(src, 1);
  zub::platform::ScopedPlatform scoped(failing);
  std::uint64_t skipped = 0;
  // Unlike an unreadable subfolder, which is skipped and counted, a source folder that cannot be
  // listed fails the whole scan.
  auto outcome = scan(ChangeSet{{""}, {}, 20}, skipped);
  ASSERT_TRUE(std::holds_alternative<zub::Error>(outcome));
  EXPECT_EQ(std::get<zub::Error>(outcome).message(), "Permission denied (os error 13)");
}

TEST_F(JournalScan, AFailedRandomSourceFails) {
  build();
  snapshot_now();
  // This random source fails on every draw.
  crypto::testing::ScopedRandom broken([](std::span<std::uint8_t>) { return false; });
  std::uint64_t skipped = 0;
  auto outcome = scan(ChangeSet{{}, {}, 20}, skipped);
  ASSERT_TRUE(std::holds_alternative<zub::Error>(outcome));
  // no draw is needed when nothing is compared
  auto quiet = scan(ChangeSet{{}, {}, 0}, skipped);
  EXPECT_TRUE(std::holds_alternative<Done>(quiet));
}

TEST_F(JournalScan, TheSpotCheckDrawsEachFolderOnceFromTheRandomSource) {
  build();
  snapshot_now();
  // a draw of all ones picks the last remaining index every time
  int draws = 0;
  crypto::testing::ScopedRandom ones([&draws](std::span<std::uint8_t> out) {
    ++draws;
    std::fill(out.begin(), out.end(), 0xff);
    return true;
  });
  std::uint64_t skipped = 0;
  // Four folders are untouched and three are asked for, so compared is 3, and the draw count of 3
  // shows one draw per folder picked.
  auto outcome = scan(ChangeSet{{}, {}, 3}, skipped);
  ASSERT_TRUE(std::holds_alternative<Done>(outcome));
  EXPECT_EQ(std::get<Done>(outcome).info.compared, 3u);
  EXPECT_EQ(draws, 3);
}

TEST_F(JournalScan, AnUnreadablePreviousTreeFails) {
  build();
  snapshot_now();
  std::uint64_t skipped = 0;
  const TreeReader broken = [](const Id&) -> zub::Result<std::vector<TreeEntry>> {
    return zub::Error::invalid_data("tree is damaged or was modified");
  };
  // The reader's own error message comes back unchanged as the scan's error.
  auto outcome = journal_scan::scan(broken, src, previous_root, ChangeSet{}, skipped);
  ASSERT_TRUE(std::holds_alternative<zub::Error>(outcome));
  EXPECT_EQ(std::get<zub::Error>(outcome).message(), "tree is damaged or was modified");
}

// ---- the backup run with a change set

struct JournalRun : JournalScan {
  BackupResult run(std::optional<ChangeSet> changes, bool read_all = false) {
    // Each call is a whole backup run. A nullopt change set gives the ordinary full walk, with
    // journal.used false.
    BackupOptions o;
    o.changes = std::move(changes);
    o.read_all = read_all;
    o.journal_options = true;
    return backup(o);
  }
};

TEST_F(JournalRun, AnUnchangedSourceGivesTheSameTreeWithoutAWalk) {
  build();
  // The hard link sits in an untouched folder, which the scan accepts. Only a changed folder with
  // such a file is refused.
  ASSERT_EQ(::link(at("a/a1").c_str(), at("a/a2").c_str()), 0);
  snapshot_now();
  const auto r = run(ChangeSet{{}, {}, 20});
  EXPECT_TRUE(r.stats.journal.used);
  EXPECT_EQ(r.stats.journal.from_previous, 4u);
  EXPECT_EQ(r.stats.journal.compared, 4u);
  EXPECT_EQ(r.stats.journal.multi_link_files, 0u);  // counted after a full walk only
  // Taking every entry from the previous trees reproduces the previous root tree exactly.
  EXPECT_EQ(r.snapshot.tree, previous_root);
  EXPECT_EQ(r.stats.files, 4u);
  EXPECT_EQ(r.stats.unchanged, 4u);
  EXPECT_TRUE(r.stats.changed_files.empty());
}

TEST_F(JournalRun, AJournaledChangeIsReadAndGivesTheFullWalksTree) {
  build();
  snapshot_now();
  file("a/new", random_bytes(5000, 9));
  file("a/a1", random_bytes(222, 8));
  const auto guided = run(ChangeSet{{"a"}, {}, 20});
  EXPECT_TRUE(guided.stats.journal.used);
  EXPECT_EQ(guided.stats.changed_files, (std::vector<std::string>{"a/a1", "a/new"}));
  const auto full = run(std::nullopt);
  EXPECT_FALSE(full.stats.journal.used);
  // The scan-guided run and the full walk over the same disk must produce the same root tree.
  EXPECT_EQ(guided.snapshot.tree, full.snapshot.tree);
}

TEST_F(JournalRun, ARefusalFallsBackToTheFullWalk) {
  build();
  snapshot_now();
  file("a/b/b1", random_bytes(301, 3));  // behind the journal's back
  const auto r = run(ChangeSet{{}, {}, 20});
  EXPECT_FALSE(r.stats.journal.used);
  EXPECT_EQ(r.stats.journal.refused, "a/b/b1 changed without the journal saying so");
  // The fallback full walk finds the change the journal missed.
  EXPECT_EQ(r.stats.changed_files, (std::vector<std::string>{"a/b/b1"}));
  EXPECT_EQ(r.stats.files, 4u);
}

TEST_F(JournalRun, ALateRefusalKeepsOnlyTheFullWalksSkipCount) {
  build();
  snapshot_now();
  file("f1", random_bytes(101, 1));  // refused at the spot check, after the skip
  // With `times` 1 only the scan's listing of a fails. The fallback walk then lists a normally, so
  // the run's skip count is 0, while the scan's stderr line remains.
  FailingListing failing(at("a"), 1);
  zub::platform::ScopedPlatform scoped(failing);
  ::testing::internal::CaptureStderr();
  const auto r = run(ChangeSet{{"a"}, {}, 20});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.stats.journal.refused, "the source folder/f1 changed without the journal saying so");
  EXPECT_EQ(r.stats.skipped, 0u);
  EXPECT_EQ(r.snapshot.skipped, 0u);
  EXPECT_EQ(err, "skipped: " + at("a") + ": Permission denied (os error 13)\n");  // the scan's line stays
}

TEST_F(JournalRun, AnUnreadablePreviousSnapshotIsAReasonNotAFailure) {
  build();
  snapshot_now();
  // Deleting the pack files makes the previous trees unreadable. The run turns this into a refusal
  // reason and not into an error.
  ASSERT_EQ(shell("rm -r '" + place.repo_path + "/packs'/*").second, 0);
  const auto r = run(ChangeSet{{}, {}, 20});
  ASSERT_TRUE(r.stats.journal.refused);
  EXPECT_TRUE(r.stats.journal.refused->starts_with("the previous snapshot could not be read (blob "))
      << *r.stats.journal.refused;
  EXPECT_EQ(r.snapshot.tree, previous_root);  // everything stored again by the full walk
}

TEST_F(JournalRun, NoScanWithoutAParentOrWithReadAll) {
  build();
  // There is no previous snapshot yet, so no scan happens and nothing is refused.
  const auto first = run(ChangeSet{{}, {}, 20});
  EXPECT_FALSE(first.stats.journal.used);
  EXPECT_FALSE(first.stats.journal.refused);
  // With read_all the scan is not attempted and every file is read again, so unchanged is 0.
  const auto all = run(ChangeSet{{}, {}, 20}, true);
  EXPECT_FALSE(all.stats.journal.used);
  EXPECT_FALSE(all.stats.journal.refused);
  EXPECT_EQ(all.stats.unchanged, 0u);
}

// ---- on_disk

struct OnDiskCase {
  std::string source, relative, expected;
};

TEST(OnDisk, Table) {
  // Per the table, "." and ".." pieces are dropped rather than resolved: "a/../b" gives src/a/b,
  // not src/b. A trailing "//" on the source stays as it is.
  const OnDiskCase cases[] = {
      {"/data/src", "a/b", "/data/src/a/b"},
      {"/data/src", "", "/data/src"},
      {"/data/src", "/a//b/", "/data/src/a/b"},
      {"/data/src/", "a/b", "/data/src/a/b"},
      {"/data/src//", "a", "/data/src//a"},
      {"/", "a", "/a"},
      // never out of the source folder
      {"/data/src", "a/../b", "/data/src/a/b"},
      {"/data/src", "../../etc", "/data/src/etc"},
      {"/data/src", "./a/.", "/data/src/a"},
      {"/data/src", "..", "/data/src"},
      {"/data/src", "a..b/.c", "/data/src/a..b/.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_disk(c.source, c.relative), c.expected) << c.source << " + " << c.relative;
}

}  // namespace
}  // namespace backup::repo::journal_scan
