// The change-journal check with synthetic predictions: the key form and the
// comparison, the change set it hands a run, the lines of finish and the mark
// file, and begin on a system without the journal.
#include "backup/usn/usn_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "backup/repo/backup_testing.h"
#include "backup/usn/full_scan.h"
#include "backup/usn/scan_report.h"

namespace backup::usn {
namespace {

using repo::testing::TempDir;

// What one call printed to its stream.
class Captured {
 public:
  // open_memstream gives a stream that writes into a growing heap buffer and reports its address
  // and length through buf_ and size_.
  Captured() : f_(::open_memstream(&buf_, &size_)) {}
  // The stream is closed before the buffer is freed because closing can move or finalize buf_;
  // freeing first could release a stale pointer.
  ~Captured() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* stream() { return f_; }
  // Without the flush, buf_ and size_ might not yet include the latest writes, and the text would
  // come out short.
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  // buf_ and size_ are declared before f_, so their initializers run first and cannot overwrite
  // what open_memstream stores through their addresses.
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* f_;
};

// Each FullScan reason's exact user text; unusable prefixes its argument with "the change journal
// cannot be used: ".
TEST(FullScan, Texts) {
  const std::pair<FullScan, std::string> cases[] = {
      {FullScan::no_position(), "no earlier backup of this folder recorded a journal position"},
      {FullScan::other_snapshot(), "the newest snapshot is not the one the journal position was saved for"},
      {FullScan::other_volume(), "the folder is on a different volume than at the last backup"},
      {FullScan::journal_reset(), "the change journal was reset since the last backup"},
      {FullScan::wrapped(), "the journal no longer reaches back to the last backup (it wrapped)"},
      {FullScan::hard_links(3),
       "3 file(s) have several names (hard links), and the journal does not say when the other names change"},
      {FullScan::history_mismatch(), "the journal is older than the last backup's position (history does not match)"},
      {FullScan::unusable(kNoJournalHere),
       "the change journal cannot be used: the change journal exists only on Windows (NTFS)"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(reason.text(), text);
}

TEST(KeyForm, FullUnicodeLowerCaseWithBackslashes) {
  EXPECT_EQ(key_form("C:\\Data\\Sub/A.TXT"), "c:\\data\\sub\\a.txt");
  EXPECT_EQ(key_form("D:/ÄRGER/Öl"), "d:\\ärger\\öl");
  // full mappings: one capital may become two code points
  EXPECT_EQ(key_form("\u0130"), "i\u0307");
  EXPECT_EQ(key_form("\u1E9E\\\u03A3X"), "\u00DF\\\u03C3x");
}

// The prediction's three path sets for one case, and whether the fixed path should count as
// missed.
struct MissCase {
  std::set<std::string> changed, subtrees, folders;
  bool missed;
};

// A found path is covered when its key form is in changed, or when a proper ancestor at a
// separator boundary is in subtrees. folders never cover it, so "c:\dat" and the path itself as a
// subtree both miss.
TEST(Misses, WhatCoversAFoundPath) {
  const std::string path = "C:\\Data\\Sub/A.TXT";
  const MissCase cases[] = {
      {{"c:\\data\\sub\\a.txt"}, {}, {}, false},
      {{}, {"c:\\data\\sub"}, {}, false},
      {{}, {"c:\\data"}, {}, false},
      {{}, {"c:"}, {}, false},
      {{}, {}, {"c:\\data\\sub"}, true},            // folders alone cover nothing
      {{}, {"c:\\data\\sub\\a.txt"}, {}, true},     // the path itself is no subtree of itself
      {{"c:\\data\\sub/a.txt"}, {}, {}, true},      // only key forms match
      {{}, {"c:\\dat"}, {}, true},
      {{}, {}, {}, true},
  };
  for (const auto& c : cases) {
    // Predicted is built in its field order: changed, subtrees, folders, unresolved count.
    const Predicted p{c.changed, c.subtrees, c.folders, 0};
    EXPECT_EQ(is_missed(p, path), c.missed);
    const std::vector<std::string> one{path};
    std::vector<std::string> got;
    for (const auto& m : misses(p, one)) got.push_back(m);
    EXPECT_EQ(got, c.missed ? one : std::vector<std::string>{});  // as found, not in key form
  }
}

// "R\b" is in changed, and "R\s/x" and "R\S\y" fall under the subtree "r\s" once in key form. Only
// "R\z" and "R\a" remain, kept in their input order.
TEST(Misses, InInputOrder) {
  const Predicted p{{"r\\b"}, {"r\\s"}, {}, 0};
  const std::vector<std::string> found{"R\\z", "R\\b", "R\\s/x", "R\\a", "R\\S\\y"};
  std::vector<std::string> got;
  for (const auto& m : misses(p, found)) got.push_back(m);
  EXPECT_EQ(got, (std::vector<std::string>{"R\\z", "R\\a"}));
}

// The default root ends in a backslash to exercise the trimming. started is taken now, so the
// elapsed time finish prints stays small and non-negative.
UsnCheck check_with(Predicted p, std::string root = "C:\\Data\\") {
  UsnCheck c;
  c.prediction = std::move(p);
  c.root = std::move(root);
  c.started = zub::platform::current().monotonic();
  return c;
}

// The root has two trailing backslashes, trimmed to base "c:\data". "c:\database" and "d:\x" fall
// outside the root and are dropped. The root itself maps to "" in both sets, the subtree form
// meaning the whole tree is read.
TEST(ChangeSet, MapsFoldersAndSubtreesIntoTheSourceFolder) {
  Predicted p;
  p.folders = {"c:\\data", "c:\\data\\a\\b", "c:\\database", "d:\\x", "c:\\data\\a"};
  p.subtrees = {"c:\\data\\s\\t", "c:\\database\\u", "c:\\data"};
  UsnCheck c = check_with(p, "C:\\Data\\\\");
  Captured out;
  const auto set = c.change_set(out.stream());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->changed, (std::unordered_set<std::string>{"", "a/b", "a"}));
  EXPECT_EQ(set->read_whole, (std::unordered_set<std::string>{"s/t", ""}));
  EXPECT_EQ(set->spot_checks, 20u);
  EXPECT_EQ(out.text(), "");
}

// The three ways change_set gives none: no prediction (silent), unresolved records, and the
// every-30th-run rule.
TEST(ChangeSet, FullScanCases) {
  Captured none_out;
  UsnCheck none;
  EXPECT_FALSE(none.change_set(none_out.stream()));
  EXPECT_EQ(none_out.text(), "");

  Predicted unresolved;
  unresolved.unresolved = 3;
  Captured u_out;
  EXPECT_FALSE(check_with(unresolved).change_set(u_out.stream()));
  EXPECT_EQ(u_out.text(), "change journal: full scan needed: 3 record(s) name a folder that cannot be found\n");

  // An empty prediction at the boundary: 29 earlier guided runs still give a set, 30 force a full
  // scan.
  UsnCheck c = check_with(Predicted{});
  c.skips = 29;
  Captured still;
  EXPECT_TRUE(c.change_set(still.stream()));
  EXPECT_EQ(still.text(), "");
  c.skips = 30;
  Captured every;
  EXPECT_FALSE(c.change_set(every.stream()));
  EXPECT_EQ(every.text(), "change journal: full scan (every 30th backup scans everything to be safe)\n");
}

// Stats with the run's changed names relative to the source, plus the two journal fields that
// finish reads for the mark.
repo::BackupStats stats_reading(std::vector<std::string> names, bool journal_used = false, std::uint64_t links = 0) {
  repo::BackupStats s;
  s.changed_files = std::move(names);
  s.journal.used = journal_used;
  s.journal.multi_link_files = links;
  return s;
}

// A regex is used because the elapsed seconds vary from run to run; only one decimal place is
// fixed.
TEST(Finish, NothingFoundAndACleanPrediction) {
  Captured out;
  EXPECT_FALSE(check_with(Predicted{}).finish(repo::Snapshot{}, stats_reading({}), out.stream()));
  EXPECT_TRUE(std::regex_match(
      out.text(), std::regex("change journal check: the scan found 0 new or changed file\\(s\\); the journal predicted "
                             "0 of them\n"
                             "change journal check: OK, no change was missed \\([0-9]+\\.[0-9]s from journal start to "
                             "the end of the backup\\)\n")))
      << out.text();
}

// "A" matches changed "c:\data\a" after key form. "Sub/x" and "sub/Y/z" both fall under subtree
// "c:\data\sub", so all 3 are predicted.
TEST(Finish, EveryFilePredicted) {
  Predicted p;
  p.changed = {"c:\\data\\a"};
  p.subtrees = {"c:\\data\\sub"};
  Captured out;
  EXPECT_FALSE(check_with(p).finish(repo::Snapshot{}, stats_reading({"A", "Sub/x", "sub/Y/z"}), out.stream()));
  EXPECT_TRUE(out.text().starts_with(
      "change journal check: the scan found 3 new or changed file(s); the journal predicted 3 of them\n"
      "change journal check: OK, no change was missed ("))
      << out.text();
}

// 13 found with 1 predicted leaves 12 misses. m00 to m09 are listed with the root's typed case,
// and the last two are counted.
TEST(Finish, TwelveMissesShowTenAndCountTheRest) {
  std::vector<std::string> names{"kept"};
  for (int i = 0; i < 12; ++i) names.push_back(fmt::format("m{:02}", i));
  Predicted p;
  p.changed = {"c:\\data\\kept"};
  Captured out;
  EXPECT_TRUE(check_with(p).finish(repo::Snapshot{}, stats_reading(names), out.stream()));
  std::string expected =
      "change journal check: the scan found 13 new or changed file(s); the journal predicted 1 of them\n";
  for (int i = 0; i < 10; ++i) expected += fmt::format("  missed by the journal: C:\\Data\\m{:02}\n", i);
  expected += "  ... and 2 more\n";
  expected += "change journal check: NOT SAFE to skip files with the journal yet; please report this\n";
  EXPECT_EQ(out.text(), expected);
}

// A folder entry alone covers nothing, so this is a miss. It is printed as the trimmed root, a
// backslash and the name with its own '/'.
TEST(Finish, AMissShowsThePathAsFound) {
  Predicted p;
  p.folders = {"c:\\data\\sub"};
  Captured out;
  EXPECT_TRUE(check_with(p).finish(repo::Snapshot{}, stats_reading({"Sub/A.TXT"}), out.stream()));
  EXPECT_EQ(out.text(),
            "change journal check: the scan found 1 new or changed file(s); the journal predicted 0 of them\n"
            "  missed by the journal: C:\\Data\\Sub/A.TXT\n"
            "change journal check: NOT SAFE to skip files with the journal yet; please report this\n");
}

// Unresolved records turn the verdict to NOT SAFE, but finish returns false because every found
// file was predicted.
TEST(Finish, UnresolvedRecordsAloneWarnButMissNothing) {
  Predicted p;
  p.changed = {"c:\\data\\a"};
  p.unresolved = 2;
  Captured out;
  EXPECT_FALSE(check_with(p).finish(repo::Snapshot{}, stats_reading({"a"}), out.stream()));
  EXPECT_EQ(out.text(),
            "change journal check: the scan found 1 new or changed file(s); the journal predicted 1 of them; 2 "
            "record(s) had a folder that could not be resolved\n"
            "change journal check: NOT SAFE to skip files with the journal yet; please report this\n");
}

// Without a prediction and without a mark, finish prints nothing and reports no miss.
TEST(Finish, WithoutAPredictionNothingIsPrinted) {
  UsnCheck c;
  Captured out;
  EXPECT_FALSE(std::move(c).finish(repo::Snapshot{}, stats_reading({"a", "b"}), out.stream()));
  EXPECT_EQ(out.text(), "");
}

// Binary mode keeps the mark's line feeds byte for byte.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets all 32 id bytes to one value, so the snapshot line is 64 repeated hex digits.
repo::Snapshot saved_as(std::uint8_t fill) {
  repo::Snapshot s;
  s.id.fill(fill);
  return s;
}

// skips 4 plus a journal-used run gives 5, and links is copied from stats. The parent folders of
// the mark path are created by the write.
TEST(Mark, WrittenByteForByte) {
  const TempDir dir;
  const std::string path = dir.path() + "/deep/er/mark";  // missing folders are made
  UsnCheck c = check_with(Predicted{});
  c.mark = Mark{path, 0x1A2B, 12345678901234ull, -7};
  c.skips = 4;
  Captured out;
  EXPECT_FALSE(std::move(c).finish(saved_as(0xab), stats_reading({}, true, 3), out.stream()));
  EXPECT_EQ(slurp(path), "zub-usn-mark 1\n"
                         "volume=00001a2b\n"
                         "journal=12345678901234\n"
                         "next=-7\n"
                         "snapshot=abababababababababababababababababababababababababababababababab\n"
                         "skips=5\n"
                         "links=3\n");
}

// The old, longer file must be replaced whole, with no leftover tail. The journal was unused, so
// skips resets to 0, and the largest 32-bit volume and 64-bit position print in full.
TEST(Mark, AFullScanResetsTheSkipsAndAnOldMarkIsReplaced) {
  const TempDir dir;
  const std::string path = dir.path() + "/mark";
  std::ofstream(path) << "an older and much longer mark that must not survive in part\n";
  UsnCheck c;  // no prediction: only the position is recorded
  c.mark = Mark{path, 0xFFFFFFFF, 0, 9223372036854775807};
  c.skips = 29;
  Captured out;
  EXPECT_FALSE(std::move(c).finish(saved_as(0x01), stats_reading({"x"}, false, 0), out.stream()));
  EXPECT_EQ(out.text(), "");
  std::string id;
  for (int i = 0; i < 32; ++i) id += "01";
  EXPECT_EQ(slurp(path), "zub-usn-mark 1\nvolume=ffffffff\njournal=0\nnext=9223372036854775807\nsnapshot=" + id +
                             "\nskips=0\nlinks=0\n");
}

// A path under a regular file cannot be created, so the write fails with "Not a directory". The
// empty prediction misses "a", so the result must stay true.
TEST(Mark, AMarkThatCannotBeWrittenWarnsAndChangesNothing) {
  const TempDir dir;
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  Predicted p;  // one miss: the result must stay true
  UsnCheck c = check_with(p);
  c.mark = Mark{blocker + "/mark", 1, 2, 3};
  Captured out;
  ::testing::internal::CaptureStderr();
  const bool missed = std::move(c).finish(repo::Snapshot{}, stats_reading({"a"}), out.stream());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(missed);
  EXPECT_EQ(err,
            "warning: could not save the journal position (Not a directory (os error 20)); the next check will be a "
            "full scan\n");
  EXPECT_NE(out.text().find("NOT SAFE"), std::string::npos);  // the warning is not in the messages
}

// A real repository is needed only for the signature; begin ignores it and the source.
TEST(Begin, WithoutTheJournalPrintsOneLineAndGivesNoCheck) {
  repo::testing::RepoPlace place;
  const repo::Repo repo = place.create();
  Captured out;
  EXPECT_FALSE(UsnCheck::begin(repo, "/some/source", out.stream()));
  EXPECT_EQ(out.text(),
            "change journal: full scan needed: the change journal cannot be used: the change journal exists only on "
            "Windows (NTFS)\n");
}

// scan_report's three forms; a default JournalInfo is neither used nor refused and gives an empty
// string.
TEST(ScanReport, Lines) {
  repo::JournalInfo used;
  used.used = true;
  used.read_from_disk = 2;
  used.from_previous = 40;
  used.compared = 20;
  EXPECT_EQ(scan_report(used),
            "journal scan: 2 folder(s) read from the disk, 40 taken from the previous snapshot, 20 untouched "
            "folder(s) compared with the disk\n");
  repo::JournalInfo refused;
  refused.refused = "a/b changed without the journal saying so";
  EXPECT_EQ(scan_report(refused), "journal scan refused (a/b changed without the journal saying so); everything was scanned\n");
  EXPECT_EQ(scan_report(repo::JournalInfo{}), "");
}

}  // namespace
}  // namespace backup::usn
