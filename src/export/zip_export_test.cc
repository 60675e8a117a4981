// `zub zip` run as a program over archives written by the test-side archive
// writer; what it writes is read by real unzip tools, never by our own reader
// alone.
#include "export/zip_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/testing.h"
#include "cli/testing.h"
#include "options/options.h"
#include "zip/testing.h"

namespace pack {
namespace {

using cli::testing::run_zub;
using testing::ArchiveBuilder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary folder from the current platform; every path a test makes lives
// under it, and TearDown removes the folder whole.
class ZipExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& os = zub::platform::current();
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-zip-export-test-").value();
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Stores whatever bytes the builder holds at this moment as an archive file in the temp folder,
  // and returns its full path.
  std::string write(ArchiveBuilder& b, const std::string& name = "a.zub") {
    const std::string p = path(name);
    testing::write_file(p, b.bytes());
    return p;
  }
  // The names in a folder, hidden ones (staging files) included.
  std::string listing(const std::string& rel) const {
    // -A shows hidden names too, so a leftover staging file would make the listing non-empty.
    return zip::testing::run("ls -A '" + path(rel) + "'").output;
  }
  static zip::testing::Run sh(const std::string& command) { return zip::testing::run(command); }
  // The script sits inside single quotes in a shell command, so scripts must not contain a single
  // quote; they use escaped double quotes instead. The ZIP path reaches the script as sys.argv[1].
  static std::string py(const std::string& script, const std::string& zip) {
    return sh("/usr/bin/python3 -c '" + script + "' '" + zip + "'").output;
  }

  std::string dir_;
};

// Takes the entry by value and returns the changed copy, so it can wrap builder calls inline;
// nanos defaults to 0.
format::FileEntry with_mode(format::FileEntry e, std::uint32_t mode, std::uint32_t nanos = 0) {
  e.mode = mode;
  e.nanos = nanos;
  return e;
}

// Some bytes that deflate visibly but not to nothing.
std::string text_of(std::size_t n) {
  std::string s;
  // Each line carries its index and a derived number, so the lines differ and deflate cannot
  // collapse them. The loop overshoots n, and resize cuts the result to exactly n bytes, possibly
  // mid-line.
  for (std::size_t i = 0; s.size() < n; ++i) s += fmt::format("line {} of the sample {}\n", i, i * 7919 % 1000);
  s.resize(n);
  return s;
}

// One snapshot holds every entry kind: sub-second times, a file with no mode, folders with and
// without modes, a folder name with a doubled slash, symlinks inside and outside the tree, and a
// hard link. The output is checked with unzip, 7z, bsdtar and Python's zipfile, then unpacked and
// compared.
TEST_F(ZipExport, EveryKindReadsBackThroughRealTools) {
  ArchiveBuilder b;
  const std::string big = text_of(300'000);
  std::string binary;
  // Bytes with no line structure, unlike text_of, so deflate is also exercised on non-text data.
  for (int i = 0; i < 70'000; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 13));
  std::vector<format::FileEntry> entries = {
      with_mode(b.file("docs/readme.txt", big, 1'700'000'123), 0640, 123'456'789),
      with_mode(b.file("docs/empty", ""), 0600),
      b.file("one", "x"),  // no mode recorded
      with_mode(b.file("bin/data.bin", binary), 0755, 500),
      with_mode(ArchiveBuilder::special("docs", format::kFolder), 0750),
      with_mode(ArchiveBuilder::special("bin", format::kFolder), 0700),
      ArchiveBuilder::special("docs/sub//", format::kFolder),
      ArchiveBuilder::special("docs/link", format::kSymlink, "../one"),
      ArchiveBuilder::special("docs/out1", format::kSymlink, "../../x"),
      ArchiveBuilder::special("out2", format::kSymlink, "/etc/x"),
      with_mode(ArchiveBuilder::special("hard", format::kHardLink, "docs/readme.txt"), 0444),
  };
  // Entries without a time get the snapshot's time, so every expected ZIP time is either t0 or
  // readme's 1'700'000'123.
  for (auto& e : entries)
    if (e.mtime == 0) e.mtime = 1'700'000'000;
  b.add_full_snapshot(1'700'000'000, entries);
  b.finish();
  const std::string archive = write(b);
  // The parent folders out/new do not exist yet; the listing check below shows they get created
  // and hold only the ZIP.
  const std::string zip = path("out/new/all.zip");

  const auto run = run_zub({"zip", archive, zip});
  ASSERT_EQ(run.status, 0) << run.err;
  // Warnings for the two outside links come first. Then there is one progress step per exported
  // entry, 9 = 5 files + 3 folders + 1 symlink; the links that are left out are not counted.
  EXPECT_EQ(run.err,
            "warning: docs/out1: symlink target '../../x' leaves the tree; not exported\n"
            "warning: out2: symlink target '/etc/x' leaves the tree; not exported\n"
            "\r  file 1/9\r  file 2/9\r  file 3/9\r  file 4/9\r  file 5/9\r  file 6/9\r  file 7/9\r  file 8/9"
            "\r  file 9/9\n  verifying the ZIP...\n");
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // The hard link counts as a second copy of readme: 300'000 * 2 + 1 ("one") + 70'000 = 670'001,
  // and the empty file adds nothing. Two times lose digits: readme and the hard link carry
  // 123'456'789 ns, which is not a whole number of 100 ns steps, while data.bin's 500 ns is.
  const std::uint64_t data = big.size() * 2 + 1 + binary.size();
  // Compared only up to "wrote ", since the elapsed time after it varies.
  EXPECT_EQ(run.out.substr(0, run.out.find("wrote ")),
            fmt::format("5 files, 3 folders, 1 symlinks: {} -> {} ZIP, every entry verified\n"
                        "ZIP cannot keep:\n"
                        "  - 1 hard link(s), stored as separate copies\n"
                        "  - 2 symlink(s) pointing outside the tree, left out\n"
                        "  - the last digits of 2 timestamps: ZIP keeps 100 ns in its NTFS field, 2 s in the basic "
                        "header\n"
                        "  - symlinks and permissions are restored only by Unix tools such as unzip; Windows "
                        "extracts symlinks as small text files\n"
                        "  - deduplication and ZUB compression (a ZIP compresses each file on its own)\n",
                        human(data), human(static_cast<std::uint64_t>(st.st_size))));
  // Pins the shape of the last line, with seconds given to one decimal.
  EXPECT_THAT(run.out, ::testing::MatchesRegex(".*\nwrote " + zip + " in [0-9]+\\.[0-9]s\n"));
  EXPECT_EQ(listing("out/new"), "all.zip\n");

  const auto t = sh("unzip -t '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_THAT(t.output, HasSubstr("No errors detected"));
  const auto z = sh("unzip -Z -v '" + zip + "'");
  EXPECT_EQ(z.status, 0) << z.output;
  EXPECT_THAT(z.output, HasSubstr("compression method:                             deflated"));
  // No data descriptor, so each local header carries its own sizes and CRC.
  EXPECT_THAT(z.output, HasSubstr("extended local header:                          no"));
  EXPECT_THAT(z.output, HasSubstr("file system or operating system of origin:      Unix"));
  const auto seven = sh("7z t '" + zip + "'");
  EXPECT_EQ(seven.status, 0) << seven.output;
  EXPECT_THAT(seven.output, HasSubstr("Everything is Ok"));
  // bsdtar is a reader independent of unzip and 7z, and it also shows the stored symlink target.
  const auto tar = sh("bsdtar -tvf '" + zip + "'");
  EXPECT_EQ(tar.status, 0) << tar.output;
  EXPECT_THAT(tar.output, HasSubstr("docs/link -> ../one"));

  // names in writing order, type and permission bits, times (UTC, 2 s steps),
  // methods and sizes as Python's zipfile sees them
  const std::string info = py(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.testzip())\n"
      "for i in z.infolist():\n"
      "  print(i.filename, oct(i.external_attr >> 16), i.external_attr & 0xFFFF, i.create_system,\n"
      "        i.compress_type, i.file_size, i.flag_bits, \"%04d-%02d-%02d %02d:%02d:%02d\" % i.date_time)",
      zip);
  // Rebuilds the time Python should show: the UTC fields with the seconds' low bit cleared, since
  // the DOS field counts 2 s steps. Example: 1'700'000'123 has 23 in its seconds field (20 at
  // 1'700'000'000, plus 123, mod 60), so it is shown as 22.
  const auto dos = [](std::int64_t secs) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    tm.tm_sec &= ~1;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  const std::string t0 = dos(1'700'000'000), t1 = dos(1'700'000'123);
  // testzip prints None when every CRC matches. Folders come first, then files, the hard link and
  // the symlink. docs/sub// becomes docs/sub/ with mode 0755. "one" has no mode, so its attributes
  // and create_system are 0, where the others are 3 (Unix). Folders are marked by DOS attribute
  // 16. Empty files and links use method 0 (stored), the rest use 8 (deflated). The link's size 6
  // is the length of "../one", flag 2048 marks UTF-8 names, and hard takes readme's size and time.
  EXPECT_EQ(info, fmt::format("None\n"
                              "docs/ 0o40750 16 3 0 0 2048 {0}\n"
                              "bin/ 0o40700 16 3 0 0 2048 {0}\n"
                              "docs/sub/ 0o40755 16 3 0 0 2048 {0}\n"
                              "docs/readme.txt 0o100640 0 3 8 {2} 2048 {1}\n"
                              "docs/empty 0o100600 0 3 0 0 2048 {0}\n"
                              "one 0o0 0 0 8 1 2048 {0}\n"
                              "bin/data.bin 0o100755 0 3 8 {3} 2048 {0}\n"
                              "hard 0o100444 0 3 8 {2} 2048 {1}\n"
                              "docs/link 0o120777 0 3 0 6 2048 {0}\n",
                              t0, t1, big.size(), binary.size()));

  // unpacked, the content is what went in
  ASSERT_EQ(sh("unzip -q '" + zip + "' -d '" + path("unzipped") + "'").status, 0);
  EXPECT_EQ(zip::testing::read_text(path("unzipped/docs/readme.txt")), big);
  EXPECT_EQ(zip::testing::read_text(path("unzipped/hard")), big);
  EXPECT_EQ(zip::testing::read_text(path("unzipped/bin/data.bin")), binary);
  EXPECT_EQ(zip::testing::read_text(path("unzipped/one")), "x");
  EXPECT_EQ(zip::testing::read_text(path("unzipped/docs/empty")), "");
  // Zero-filled and read one byte short, so readlink's unterminated result stays a C string.
  char target[64] = {};
  ASSERT_GT(::readlink(path("unzipped/docs/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../one");
  // lstat, so a symlink cannot pass as the folder.
  ASSERT_EQ(::lstat(path("unzipped/docs/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(path("unzipped/docs/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // An exact mtime, odd seconds included, shows unzip did not fall back to the 2 s DOS time.
  EXPECT_EQ(st.st_mtime, 1'700'000'123);
  // The outside links are missing after unpacking too, not only from the listing.
  EXPECT_NE(::lstat(path("unzipped/docs/out1").c_str(), &st), 0);
  EXPECT_NE(::lstat(path("unzipped/out2").c_str(), &st), 0);
}

// With an empty snapshot the ZIP is only the 22-byte end-of-central-directory record. There are no
// progress steps, and the deduplication line is the only report item.
TEST_F(ZipExport, AnEmptySelectionIsTheEndRecordAlone) {
  ArchiveBuilder b;
  b.add_full_snapshot(1'700'000'000, {});
  b.finish();
  const std::string archive = write(b);
  const auto run = run_zub({"zip", archive, path("empty.zip")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "  verifying the ZIP...\n");
  EXPECT_THAT(run.out, StartsWith("0 files, 0 folders, 0 symlinks: 0 B -> 22 B ZIP, every entry verified\n"
                                  "ZIP cannot keep:\n"
                                  "  - deduplication and ZUB compression (a ZIP compresses each file on its own)\n"
                                  "wrote "));
  EXPECT_EQ(py("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).infolist())", path("empty.zip")), "[]\n");
  EXPECT_EQ(zip::testing::read_text(path("empty.zip")).size(), 22u);
}

// Three snapshots of a.txt with different contents; dir/c.txt appears from the second snapshot on,
// and the hard link only in the third.
TEST_F(ZipExport, SnapshotsAndFileSelections) {
  ArchiveBuilder b;
  auto a1 = b.file("a.txt", "first version");
  b.add_full_snapshot(1'700'000'000, {a1});
  b.finish();
  auto a2 = b.file("a.txt", "second version");
  auto c = b.file("dir/c.txt", "sea");
  b.add_full_snapshot(1'700'086'400, {a2, c, ArchiveBuilder::special("dir", format::kFolder)});
  b.finish(true);
  auto a3 = b.file("a.txt", "third version");
  b.add_full_snapshot(1'700'172'800,
                      {a3, c, ArchiveBuilder::special("hard", format::kHardLink, "dir/c.txt")});
  b.finish(true);
  const std::string archive = write(b);
  // Prints name=content pairs on one line, in ZIP order; a folder shows as "name=" because it has
  // no content.
  const auto names = [&](const std::string& zip) {
    return py("import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "print(*(i.filename + \"=\" + z.read(i).decode() for i in z.infolist()))",
              zip);
  };
  // Every case expects this item, because the archive has 3 snapshots whatever is chosen.
  const std::string several = "  - only one of the 3 snapshots (choose with -s N)\n";

  struct Case {
    std::vector<std::string> options;
    std::string contents;
    std::string first_line;
    bool hard_item;
  };
  // Without -s the last snapshot is used. Snapshot 2 holds the folder dir, which is written first.
  // The hard link is counted only when its target is selected with it.
  const std::vector<Case> cases = {
      {{}, "a.txt=third version dir/c.txt=sea hard=sea\n", "3 files, 0 folders, 0 symlinks", true},
      {{"-s", "2"}, "dir/= a.txt=second version dir/c.txt=sea\n", "2 files, 1 folders, 0 symlinks", false},
      {{"--snapshot", "1"}, "a.txt=first version\n", "1 files, 0 folders, 0 symlinks", false},
      // a hard link chosen without its target arrives as a copy: not counted
      {{"--file", "hard"}, "hard=sea\n", "1 files, 0 folders, 0 symlinks", false},
      {{"--file", "hard", "--file", "dir/c.txt"}, "dir/c.txt=sea hard=sea\n", "2 files, 0 folders, 0 symlinks", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.contents);
    const std::string zip = path(fmt::format("sel{}.zip", n++));
    std::vector<std::string> args = {"zip"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.push_back(archive);
    args.push_back(zip);
    const auto run = run_zub(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(zip), k.contents);
    EXPECT_THAT(run.out, StartsWith(k.first_line + ": "));
    EXPECT_THAT(run.out, HasSubstr("ZIP cannot keep:\n" + several));
    // The hard-link item appears exactly when both the link and its target are exported.
    EXPECT_EQ(run.out.find("hard link(s)") != std::string::npos, k.hard_item);
  }

  struct Failure {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Failure> failures = {
      {{"-s", "4"}, "error: snapshot 4 does not exist (the archive has 3)\n"},
      {{"--file", "nothing"}, "error: file 'nothing' does not exist in the selected snapshot\n"},
      {{"-s", "1", "--file", "dir/c.txt"}, "error: file 'dir/c.txt' does not exist in the selected snapshot\n"},
  };
  for (const Failure& f : failures) {
    std::vector<std::string> args = {"zip"};
    args.insert(args.end(), f.options.begin(), f.options.end());
    args.push_back(archive);
    args.push_back(path("failed/x.zip"));
    const auto run = run_zub(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, f.error);
    // A run that got past selection would create the parent folder, as out/new was above, so its
    // absence shows nothing was made.
    EXPECT_NE(::access(path("failed").c_str(), F_OK), 0) << "the selection fails before anything is made";
  }
}

// The ZIP path is refused when anything sits there: a file, a folder, or a symlink whose target
// does not exist.
TEST_F(ZipExport, NeverWritesOverAnythingAtTheZipPath) {
  ArchiveBuilder b;
  b.add_full_snapshot(1'700'000'000, {b.file("a.txt", "content")});
  b.finish();
  const std::string archive = write(b);
  zip::testing::write_text(path("file.zip"), "keep me");
  ASSERT_EQ(::mkdir(path("folder.zip").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("missing-target").c_str(), path("dangling.zip").c_str()), 0);
  for (const std::string name : {"file.zip", "folder.zip", "dangling.zip"}) {
    const auto run = run_zub({"zip", archive, path(name)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: " + path(name) + " already exists\n");
    EXPECT_EQ(run.out, "");
  }
  // relative paths are named as typed
  const auto relative = run_zub({"zip", archive, "file.zip"}, dir_);
  EXPECT_EQ(relative.err, "error: file.zip already exists\n");
  // The file's bytes are unchanged after all four attempts.
  EXPECT_EQ(zip::testing::read_text(path("file.zip")), "keep me");
  EXPECT_EQ(listing(""), "a.zub\ndangling.zip\nfile.zip\nfolder.zip\n");
  // The dangling link's target was never created, so no run wrote through the link.
  EXPECT_NE(::access(path("missing-target").c_str(), F_OK), 0);

  struct BadPath {
    std::string zip;
    std::string error;
  };
  const std::vector<BadPath> bad = {
      {"\xff.zip", "error: ZIP filename must be valid UTF-8\n"},
      {"sub/..", "error: ZIP filename must be valid UTF-8\n"},
      {"/", "error: ZIP filename must be valid UTF-8\n"},
  };
  for (const BadPath& p : bad) {
    const auto run = run_zub({"zip", archive, p.zip}, dir_);
    EXPECT_EQ(run.status, 1) << p.zip;
    EXPECT_EQ(run.err, p.error);
  }
  EXPECT_EQ(listing(""), "a.zub\ndangling.zip\nfile.zip\nfolder.zip\n");
}

// Three kinds of damage to b.txt, the middle of three files, which is built by hand as one stored
// chunk so each fault is exact. Every run must fail and leave out/ empty of both the ZIP and any
// hidden staging file.
TEST_F(ZipExport, DamageLeavesNoZipAndNoStagingFile) {
  struct Damage {
    std::string what;
    std::function<void(ArchiveBuilder&, std::vector<format::FileEntry>&)> apply;
    std::string error;
  };
  const std::string content = text_of(5000);
  const std::vector<Damage> damages = {
      {"a digest that the bytes do not match",
       [](ArchiveBuilder&, std::vector<format::FileEntry>& e) { e[1].digest[0] ^= 1; },
       "error: CHECKSUM MISMATCH: b.txt\n"},
      {"a stored block with a changed byte",
       [](ArchiveBuilder& b, std::vector<format::FileEntry>&) {
         // b.txt's block, index 1 as the expected message names. It is stored uncompressed, so
         // offset + 100 lands inside its 5000 content bytes.
         const auto& block = b.index().blocks[1];
         b.bytes()[block.offset + 100] ^= 0x20;
       },
       "error: FAILED: b.txt: block 1: chunk checksum mismatch\n"},
      {"a transform whose stored form does not restore",
       [](ArchiveBuilder&, std::vector<format::FileEntry>& e) { e[1].transform = 1; }, "error: FAILED: b.txt: "},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ArchiveBuilder b;
    std::vector<format::FileEntry> entries;
    entries.push_back(b.file("a.txt", "fine"));
    format::FileEntry e;
    e.name = "b.txt";
    // Size and stored size are equal because the block uses kStore.
    e.size = e.stored = content.size();
    e.digest = zub::blake3::hash(zub::as_bytes(content));
    const std::uint32_t block = b.add_block(zub::as_bytes(content), codec::kStore);
    e.chunks = {b.add_chunk(block, 0, static_cast<std::uint32_t>(content.size()))};
    entries.push_back(e);
    entries.push_back(b.file("c.txt", "after"));
    // The damage is applied before the snapshot is added, so the index records the changed
    // entries.
    d.apply(b, entries);
    b.add_full_snapshot(1'700'000'000, entries);
    b.finish();
    const std::string archive = write(b, "damaged.zub");
    const auto run = run_zub({"zip", archive, path("out/d.zip")});
    EXPECT_EQ(run.status, 1);
    // The error must start its own line, after whatever progress text came first.
    EXPECT_THAT(run.err, HasSubstr("\n" + d.error));
    EXPECT_EQ(listing("out"), "") << "neither the ZIP nor its staging file";
    // Removed so the next case can write damaged.zub again.
    ASSERT_EQ(::unlink(archive.c_str()), 0);
  }
}

// Two entries that would take one name in the ZIP: no ZIP, and the name said.
TEST_F(ZipExport, TwoEntriesOfOneNameMakeNoZip) {
  // ArchiveBuilder() temporaries only shape the entries; regular files are remade with b below so
  // their bytes live in the archive that is written. The pairs are a file twice, a file "d" and a
  // folder "d/", and a symlink "l" and a file "l".
  const std::vector<std::pair<std::string, std::vector<format::FileEntry>>> cases = {
      {"dup", {ArchiveBuilder().file("dup", "first"), ArchiveBuilder().file("dup", "second")}},
      {"d", {ArchiveBuilder().file("d", "a file"), ArchiveBuilder::special("d/", format::kFolder)}},
      {"l", {ArchiveBuilder::special("l", format::kSymlink, "x"), ArchiveBuilder().file("l", "a file")}},
  };
  for (const auto& [name, list] : cases) {
    ArchiveBuilder b;
    std::vector<format::FileEntry> entries;
    for (const auto& e : list) entries.push_back(e.kind == format::kRegular ? b.file(e.name, "bytes") : e);
    b.add_full_snapshot(1'700'000'000, entries);
    b.finish();
    const std::string archive = write(b, "dup.zub");
    const auto run = run_zub({"zip", archive, path("out/d.zip")});
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.err, "error: " + name + ": two entries of this name; a ZIP holds each name once\n") << name;
    // The name check comes before anything is created: the out folder never appears.
    EXPECT_NE(::access(path("out").c_str(), F_OK), 0) << "nothing made before the check, " << name;
    ASSERT_EQ(::unlink(archive.c_str()), 0);
  }
}

// Files cut into chunks across many blocks, some chunks shared by several
// files, decoded by one or several reader threads.
TEST_F(ZipExport, ChunksAcrossBlocksWithAnyThreadCount) {
  ArchiveBuilder b;
  std::vector<std::string> pieces;
  std::vector<std::uint32_t> chunks;
  // 24 pieces that differ in length and start, each in its own block with one chunk. Every third
  // block is stored and the rest use zstd.
  for (int i = 0; i < 24; ++i) {
    pieces.push_back(text_of(20'000 + i * 1000).substr(i * 100));
    const std::uint32_t block = b.add_block(zub::as_bytes(pieces.back()), i % 3 == 0 ? codec::kStore : codec::kZstd);
    chunks.push_back(b.add_chunk(block, 0, static_cast<std::uint32_t>(pieces.back().size())));
  }
  std::vector<format::FileEntry> entries;
  std::vector<std::string> contents;
  for (int f = 0; f < 12; ++f) {
    format::FileEntry e;
    e.name = fmt::format("f{:02}", f);
    std::string content;
    for (int k = 0; k < 5; ++k) {
      // Example f=1: k = 0..4 gives chunks 7, 12, 17, 22, 3, so the last wraps below the first.
      // Across the 12 files the 60 uses fall on 24 chunks, so chunks are shared.
      const int c = (f * 7 + k * 5) % 24;  // chunks used by several files, out of block order
      e.chunks.push_back(chunks[c]);
      content += pieces[c];
    }
    e.size = e.stored = content.size();
    e.mtime = 1'700'000'000;
    e.digest = zub::blake3::hash(zub::as_bytes(content));
    entries.push_back(e);
    contents.push_back(content);
  }
  b.add_full_snapshot(1'700'000'000, entries);
  b.finish();
  const std::string archive = write(b);
  // The same archive is exported with 1 and with 4 threads; each file unzip -p prints must match
  // byte for byte.
  for (const std::string threads : {"1", "4"}) {
    const std::string zip = path("j" + threads + ".zip");
    const auto run = run_zub({"zip", "-j", threads, archive, zip});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh("unzip -tq '" + zip + "'").status, 0);
    for (std::size_t i = 0; i < entries.size(); ++i)
      EXPECT_TRUE(sh("unzip -p '" + zip + "' " + entries[i].name).output == contents[i]) << entries[i].name;
  }
}

// Faults injected below the writer: a ZIP that does not read back, or that
// cannot be made durable, is never published and leaves no staging file.
TEST_F(ZipExport, AZipThatFailsLateIsNeverPublished) {
  // A wrapper over the current platform. rename_entry changes one byte in central-directory
  // writes, and fail_sync makes every fsync return EIO.
  struct Faulty : zub::platform::PlatformWrapper {
    bool rename_entry = false, fail_sync = false;
    zub::Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
      static constexpr std::uint8_t kCentral[] = {0x50, 0x4B, 0x01, 0x02};
      // Only buffers of at least 47 bytes that start with kCentral are changed. The fixed part of
      // a central-directory header is 46 bytes, so index 46 is the first byte of the name, and
      // "a.txt" becomes "b.txt".
      if (!rename_entry || b.size() < 47 || !std::equal(kCentral, kCentral + 4, b.begin()))
        return PlatformWrapper::write(fd, b);
      zub::Bytes changed(b.begin(), b.end());  // the first name in the central directory
      changed[46] = 'b';
      return PlatformWrapper::write(fd, changed);
    }
    zub::Result<void> fsync(int fd) override {
      if (fail_sync) return zub::Error::from_errno(EIO);
      return PlatformWrapper::fsync(fd);
    }
  };
  ArchiveBuilder b;
  b.add_full_snapshot(1'700'000'000, {b.file("a.txt", text_of(3000))});
  b.finish();
  // Opens the archive and calls export_zip in this process rather than through run_zub, so the
  // wrapper installed below takes effect.
  auto archive = Archive::open(write(b));
  ASSERT_TRUE(archive.ok());
  ASSERT_EQ(::mkdir(path("out").c_str(), 0755), 0);
  // First pass: the renamed entry no longer matches, so verification fails. Second pass: the names
  // are correct but fsync fails.
  for (const bool renamed : {true, false}) {
    Faulty faulty;
    faulty.rename_entry = renamed;
    faulty.fail_sync = !renamed;
    zub::Result<ZipReport> r = [&] {
      // ScopedPlatform lives only inside the lambda, so the real platform is back before the
      // listing.
      zub::platform::ScopedPlatform scoped(faulty);
      return export_zip(*archive, std::nullopt, {}, path("out/late.zip"), 2);
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), renamed ? "ZIP verification failed for a.txt"
                                       : zub::Error::from_errno(EIO).message());
    // out was made beforehand, so this lists a real folder, which must be empty.
    EXPECT_EQ(listing("out"), "");
  }
}

// Names that would unpack outside the target folder never reach a ZIP.
TEST_F(ZipExport, RefusesNamesThatLeaveTheFolder) {
  // Absolute, parent-climbing, backslashed, drive-prefixed, dot-segment and empty names, across
  // regular, folder, symlink and hard-link entries. Each one refuses the whole export with the
  // name echoed, and no out folder is made.
  struct Bad {
    std::string name;
    std::uint8_t kind;
  };
  const std::vector<Bad> bad = {
      {"/etc/cron.d/evil", format::kRegular}, {"../evil", format::kRegular},   {"a/../../evil", format::kRegular},
      {"a\\..\\evil", format::kRegular},      {"c:evil", format::kRegular},    {"a/./b", format::kRegular},
      {"/abs", format::kFolder},              {"../up/", format::kFolder},     {"/tmp/l", format::kSymlink},
      {"../l", format::kSymlink},             {"../hard", format::kHardLink}, {"", format::kFolder},
  };
  for (const Bad& k : bad) {
    SCOPED_TRACE(k.name);
    ArchiveBuilder b;
    std::vector<format::FileEntry> entries = {b.file("fine.txt", "fine")};
    // Hard links point at fine.txt, so only the link's own name is bad; other specials get the
    // target "x".
    if (k.kind == format::kRegular) entries.push_back(b.file(k.name, "evil"));
    else if (k.kind == format::kHardLink) entries.push_back(ArchiveBuilder::special(k.name, k.kind, "fine.txt"));
    else entries.push_back(ArchiveBuilder::special(k.name, k.kind, "x"));
    b.add_full_snapshot(1'700'000'000, entries);
    b.finish();
    const std::string archive = write(b, "bad.zub");
    const auto run = run_zub({"zip", archive, path("out/bad.zip")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: unsafe path in archive: " + k.name + "\n");
    EXPECT_EQ(::access(path("out").c_str(), F_OK), -1) << "nothing was made";
    ASSERT_EQ(::unlink(archive.c_str()), 0);
  }
}

// The second argument of report_text is the archive's snapshot count: 1 gives no snapshot item, 2
// adds one. 2048 bytes print as 2.0 KB, so a KB is 1024 bytes. The permissions flag adds the
// Unix-tools item, and the deduplication item always comes last.
TEST_F(ZipExport, ReportItems) {
  ZipReport r;
  r.files = 2;
  r.data_bytes = 2048;
  r.zip_bytes = 300;
  const std::string last = "  - deduplication and ZUB compression (a ZIP compresses each file on its own)\n";
  EXPECT_EQ(report_text(r, 1),
            "2 files, 0 folders, 0 symlinks: 2.0 KB -> 300 B ZIP, every entry verified\nZIP cannot keep:\n" + last);
  r.permissions = true;
  r.outside_links = 4;
  EXPECT_EQ(report_text(r, 2),
            "2 files, 0 folders, 0 symlinks: 2.0 KB -> 300 B ZIP, every entry verified\nZIP cannot keep:\n"
            "  - only one of the 2 snapshots (choose with -s N)\n"
            "  - 4 symlink(s) pointing outside the tree, left out\n"
            "  - symlinks and permissions are restored only by Unix tools such as unzip; Windows extracts "
            "symlinks as small text files\n" +
                last);
}

}  // namespace
}  // namespace pack
