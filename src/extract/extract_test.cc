/*
 * Tests extraction and testing by building small archives in memory (`Tree`), running
 * `rebuild_files` inside `with_feed` while standard error is captured (`run`), then checking the
 * counts, the FAILED and CHECKSUM MISMATCH lines and what is left under a fresh temporary folder.
 * Many tests run twice: with an output folder (`x`) and without one (`t`), or on one thread and on
 * eight, and expect the same outcome. Platform wrappers installed through `ScopedPlatform` count
 * or fail folder syncs, file syncs, links and root lookups to check durability and how the run
 * stops. `flight_limit` and `link_stays_inside` are checked directly, against the open-file limit
 * and a table of textual cases.
 */
#include "extract/extract.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "transform/bcj_x86.h"
#include "util/blake3.h"
#include "util/platform.h"

namespace pack {
namespace {

// An archive in memory: one block per file, one chunk per block.
struct Tree {
  // Holds one `BlockInfo` per block (only its raw size is set) and every chunk reference, in the
  // order the helpers below append them.
  format::Index index;
  // Block bytes by block number; the loader in `run` serves block `b` from `blocks[b]`.
  std::vector<zub::Bytes> blocks;
  std::vector<format::FileEntry> entries;
  // Block numbers for which the loader returns a corrupt-stream error instead of bytes.
  std::set<std::uint64_t> undecodable;

  // Appends one block, one chunk covering all of it and one entry. The block number is
  // `blocks.size()` before the push, so blocks, `index.blocks` and chunk block numbers stay
  // aligned. The chunk number is `index.chunks.size()` before its push.
  void file(const std::string& name, const std::string& content, std::uint32_t mode = 0644, bool damaged = false) {
    zub::Bytes bytes(content.begin(), content.end());
    format::BlockInfo b;
    b.raw = bytes.size();
    index.blocks.push_back(b);
    format::ChunkRef c;
    c.block = static_cast<std::uint32_t>(blocks.size());
    c.length = static_cast<std::uint32_t>(bytes.size());
    // The chunk digest covers exactly the stored bytes, so the per-chunk check passes unless a
    // test flips the bytes or this digest later.
    c.digest = zub::blake3::hash(bytes);
    format::FileEntry e;
    e.name = name;
    e.size = bytes.size();
    e.stored = bytes.size();
    e.digest = zub::blake3::hash(bytes);
    // Only the whole-file digest is flipped, so the rebuild completes chunk by chunk and fails at
    // the end with CHECKSUM MISMATCH rather than FAILED.
    if (damaged) e.digest[0] ^= 1;  // the chunk is sound, the whole file is not
    e.mode = mode;
    e.mtime = 1'600'000'000;
    // An empty file gets no chunk, but its empty block is still pushed below, so later files keep
    // block numbers equal to their positions.
    if (!bytes.empty()) {
      e.chunks.push_back(static_cast<std::uint32_t>(index.chunks.size()));
      index.chunks.push_back(c);
    }
    blocks.push_back(std::move(bytes));
    entries.push_back(std::move(e));
  }
  // A file stored through a transform: x86 code as its filter stores it, or
  // (with `undecodable`) bytes the JPEG decoder refuses.
  void transformed(const std::string& name, const std::string& content, bool undecodable = false) {
    // The stored bytes are either the x86 filter's output or, for `undecodable`, a run of one
    // repeated byte half the original's length, which the tests expect to end in "JPEG
    // reconstruction failed".
    const zub::Bytes original(content.begin(), content.end());
    const zub::Bytes stored = undecodable ? zub::Bytes(original.size() / 2, 0x5A)
                                         : transform::encode_bcj_x86(original).value();
    file(name, std::string(stored.begin(), stored.end()));
    format::FileEntry& e = entries.back();
    e.transform = undecodable ? 2 : 3;
    // `size` and `digest` describe the original, while `stored` keeps the stored length set by
    // `file`. A file checks out only if the transform is undone correctly.
    e.size = original.size();
    e.digest = zub::blake3::hash(original);
  }
  // Another file of the same content and chunks as entry `of`, as dedup stores it.
  void copy(const std::string& name, std::size_t of) {
    // The whole entry is copied, chunk list and digest included, so the copy reads the same chunks
    // and no new block is added. Any later change to entry `of` is not seen by a copy made before
    // it.
    format::FileEntry e = entries[of];
    e.name = name;
    entries.push_back(std::move(e));
  }
  void folder(const std::string& name, std::uint32_t mode = 0755) {
    format::FileEntry e;
    // The fixed time and nanoseconds let `RestoresFilesFoldersAndLinks` check that folder times
    // are applied.
    e.name = name, e.kind = format::kFolder, e.mode = mode, e.mtime = 1'500'000'000, e.nanos = 5;
    e.digest = format::empty_digest();
    entries.push_back(std::move(e));
  }
  void link(const std::string& name, const std::string& target, std::uint8_t kind = format::kSymlink) {
    format::FileEntry e;
    // `kind` selects a symbolic link (the default) or a hard link. Either way the target text goes
    // in `link`, and there are no chunks.
    e.name = name, e.kind = kind, e.link = target;
    e.digest = format::empty_digest();
    entries.push_back(std::move(e));
  }
};

struct Run {
  // Starts as empty counts; `run` replaces it with the real counts or with the run's error.
  zub::Result<ExtractCounts> counts = ExtractCounts{};
  std::string err;
};

// Runs one `x` (with `out`) or `t` (without) over the tree and returns what the run said on
// standard error.
Run run(const Tree& t, const std::optional<std::string>& out, std::size_t threads = 1) {
  // The loader fails the blocks listed in `undecodable` and otherwise returns a copy of the stored
  // bytes, so tests can damage a block either way.
  FeedSource src{&t.index, 7, [&](std::uint64_t b) -> zub::Result<zub::Bytes> {
                   if (t.undecodable.count(b)) return zub::Error::invalid_data("engine stream is corrupt (checksum mismatch)");
                   return t.blocks[b];
                 }};
  // `rebuild_files` takes pointers, so these point into `t.entries`, which must stay unchanged for
  // the whole run.
  std::vector<const format::FileEntry*> entries;
  for (const auto& e : t.entries) entries.push_back(&e);
  Run r;
  ::testing::internal::CaptureStderr();
  ExtractCounts counts;
  // `counts` is set only when `rebuild_files` succeeds; on failure `ZUB_TRY` returns its error,
  // which `with_feed` hands back.
  auto result = with_feed(src, entries, 2, [&](BlockFeed& feed) -> zub::Result<void> {
    counts = ZUB_TRY(rebuild_files(src, entries, out, feed, threads));
    return zub::ok();
  });
  // Capture stops only after `with_feed` returns, so any text written while the feed shuts down is
  // included too.
  r.err = ::testing::internal::GetCapturedStderr();
  if (result.ok()) r.counts = counts;
  else r.counts = std::move(result).take_error();
  return r;
}

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& os = zub::platform::current();
    // Each test gets a fresh folder. `out()` under it is not made here, so the run makes the root
    // unless a test makes it first.
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-extract-test-").value();
  }
  // Permissions are opened first because restored read-only folders (such as `ro` at 0555) would
  // otherwise stop `rm` from removing what is inside them.
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }
  // A file that cannot be opened reads as an empty string, so a missing output shows up as a
  // failed comparison rather than a crash.
  std::string read(const std::string& rel) {
    std::ifstream f(dir_ + "/out/" + rel);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) {
    struct stat st;
    // `lstat` does not follow a final symbolic link, so a dangling link still counts as existing.
    return ::lstat((dir_ + "/out/" + rel).c_str(), &st) == 0;
  }
  std::string out() const { return dir_ + "/out"; }
  std::string dir_;
};

TEST_F(Extract, RestoresFilesFoldersAndLinks) {
  // Nine entries, three of them regular files (the empty one included). `files` counts only those
  // three, while progress counts all nine entries.
  Tree t;
  t.file("a.txt", "alpha", 0640);
  t.file("ro/inner.txt", "inside a read-only folder");
  t.file("empty", "");
  t.folder("ro", 0555);
  t.folder("sticky", 01755);
  t.folder("nomode", format::kNoMode);
  // The hard link makes `a.txt` show two links. `ro/up` and `dots` are symbolic links that resolve
  // to the same file.
  t.link("hard", "a.txt", format::kHardLink);
  // The file inside `ro` is written before `ro` gets its 0555 mode, since folder permissions come
  // last.
  t.link("ro/up", "../a.txt");
  t.link("dots", "./././a.txt");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
  EXPECT_EQ(r.counts.value().files, 3u);
  EXPECT_EQ(r.counts.value().failed, 0u);
  EXPECT_EQ(read("a.txt"), "alpha");
  EXPECT_EQ(read("ro/inner.txt"), "inside a read-only folder");
  EXPECT_EQ(read("hard"), "alpha");
  EXPECT_EQ(read("ro/up"), "alpha");
  EXPECT_EQ(read("dots"), "alpha");
  struct stat st;
  ASSERT_EQ(::stat((out() + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat((out() + "/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtime, 1'500'000'000);
  ASSERT_EQ(::stat((out() + "/sticky").c_str(), &st), 0);
  // The sticky bit of 01755 is not restored: only 0755 remains.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(r.err.find("FAILED"), std::string::npos);
  EXPECT_NE(r.err.find("\r  file 9/9"), std::string::npos);
}

// Transformed files are rebuilt on workers, the others on the consumer: the
// run says and leaves the same whatever the thread count, failures included.
TEST_F(Extract, TransformedFilesGiveTheSameRunOnOneThreadAndOnEight) {
  // 4000 ten-byte pieces (40000 bytes) whose sixth and seventh bytes come from the counter, so the
  // pieces differ.
  std::string code;
  for (int i = 0; i < 4000; ++i) {
    const char call[] = {'\x55', '\x48', '\x89', '\xE5', '\xE8', char(i), char(i >> 8), 0, 0, '\xC3'};
    code.append(call, sizeof call);
  }
  Tree t;
  // Entry numbers, used by `copy` below: 0 bin/first, 1 plain, 2 bin/refused, 3 bin/mismatch, 4
  // bin/new/deep, 5 bin/new/after, 6 lib, 7 lib/inside, 8 to-refused, 9 to-first.
  t.transformed("bin/first", code);
  t.file("plain", "plain bytes");
  t.transformed("bin/refused", "not a JPEG stream at all, but stored as one", true);
  t.transformed("bin/mismatch", code.substr(0, 20000));
  // The whole-file digest of bin/mismatch is flipped after the transform, so its chunk is sound
  // and only the final check fails. `copies/mismatch` inherits the flipped digest.
  t.entries.back().digest[3] ^= 1;
  t.transformed("bin/new/deep", code.substr(9));
  t.file("bin/new/after", "after the transformed ones");
  // `lib` is a file, so `lib/inside` finds a file where it needs a folder and fails.
  t.transformed("lib", code);
  t.file("lib/inside", "a file where a file is on its way");
  t.link("to-refused", "bin/refused", format::kHardLink);
  t.link("to-first", "bin/first", format::kHardLink);
  // copies of one content, restored once: good, refused and mismatching ones
  t.copy("copies/first", 0);
  t.copy("copies/first-again", 0);
  t.copy("copies/refused", 2);
  t.copy("copies/mismatch", 3);
  // A copy of entry 4 under an absolute name: it fails on its name, while `copies/deep`, a copy of
  // the same content, is restored.
  t.copy("/copies/unsafe", 4);
  t.copy("copies/deep", 4);
  std::map<std::size_t, std::string> said;
  for (const std::size_t threads : {1, 8}) {
    const std::string where = out() + std::to_string(threads);
    const auto r = run(t, where, threads);
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
    // Seven failures: bin/refused, bin/mismatch, lib/inside, to-refused (its target failed),
    // copies/refused, copies/mismatch and /copies/unsafe.
    EXPECT_EQ(r.counts.value().failed, 7u) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: lib/inside: " + where + "/lib: output parent is not a real directory"),
              std::string::npos)
        << r.err;
    said[threads] = r.err;
    // Each output path is replaced with OUT, so the stderr of the two runs, made in different
    // folders, can be compared as text.
    for (std::size_t at; (at = said[threads].find(where)) != std::string::npos;) said[threads].replace(at, where.size(), "OUT");
    const auto content = [&](const std::string& rel) {
      std::ifstream f(where + "/" + rel);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
    };
    EXPECT_EQ(content("bin/first"), code);
    EXPECT_EQ(content("bin/new/deep"), code.substr(9));
    EXPECT_EQ(content("bin/new/after"), "after the transformed ones");
    EXPECT_EQ(content("to-first"), code);
    EXPECT_EQ(content("lib"), code);
    EXPECT_EQ(content("copies/first"), code);
    EXPECT_EQ(content("copies/first-again"), code);
    EXPECT_EQ(content("copies/deep"), code.substr(9));
    EXPECT_NE(r.err.find("\nCHECKSUM MISMATCH: copies/mismatch\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: copies/refused: JPEG reconstruction failed"), std::string::npos) << r.err;
    struct stat st;
    for (const char* gone : {"bin/refused", "bin/mismatch", "to-refused", "copies/refused", "copies/mismatch"})
      EXPECT_NE(::lstat((where + "/" + gone).c_str(), &st), 0) << gone;
    EXPECT_NE(r.err.find("\nCHECKSUM MISMATCH: bin/mismatch\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: bin/refused: JPEG reconstruction failed"), std::string::npos) << r.err;
  }
  // The whole standard error, failures and progress alike, must match between the one-thread and
  // the eight-thread run.
  EXPECT_EQ(said[1], said[8]);
}

// Copies of a transformed file whose chunk is damaged read that chunk again:
// each fails as the first does, and as each would alone.
TEST_F(Extract, CopiesOfADamagedTransformedFileFailAlike) {
  std::string code;
  // 3000 seven-byte pieces, 21000 bytes, whose third and fourth bytes come from the counter.
  for (int i = 0; i < 3000; ++i) code += std::string("\x55\xE8") + char(i) + char(i >> 8) + std::string("\0\0\xC3", 3);
  // Entry numbers: 0 first, 1 second, 2 between, 3 third, 4 sound, 5 sound-copy; `sound` has its
  // own block.
  Tree t;
  t.transformed("first", code);
  t.copy("second", 0);
  t.file("between", "a plain file");
  t.copy("third", 0);
  t.transformed("sound", code.substr(7));
  t.copy("sound-copy", 4);
  // The digest of the one chunk that `first`, `second` and `third` share is changed, so every
  // reader of block 0 meets a chunk checksum mismatch: three failures, while `between` and
  // `sound-copy` are untouched.
  t.index.chunks[t.entries[0].chunks[0]].digest[5] ^= 1;
  for (const std::size_t threads : {1, 8}) {
    const std::string where = out() + std::to_string(threads);
    const auto r = run(t, where, threads);
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
    EXPECT_EQ(r.counts.value().failed, 3u) << r.err;
    for (const char* name : {"first", "second", "third"}) {
      EXPECT_NE(r.err.find(fmt::format("\nFAILED: {}: block 0: chunk checksum mismatch\n", name)), std::string::npos)
          << name << r.err;
      struct stat st;
      EXPECT_NE(::lstat((where + "/" + name).c_str(), &st), 0) << name;
    }
    std::ifstream copy(where + "/sound-copy");
    std::stringstream bytes;
    bytes << copy.rdbuf();
    EXPECT_EQ(bytes.str(), code.substr(7));
  }
}

// Progress is gathered before it is written; what reaches standard error is
// still every text in order, with the failure lines where they belong.
TEST_F(Extract, StandardErrorGetsEveryProgressTextAndMessageInOrder) {
  Tree t;
  t.file("good", "fine");
  t.file("bad", "tampered", 0644, true);
  // Seven entries in all: good, bad, refused, last, dir, to-bad and to-good.
  t.transformed("refused", "not a JPEG stream at all, but stored as one", true);
  t.file("last", "also fine");
  t.folder("dir");
  t.link("to-bad", "bad", format::kHardLink);
  t.link("to-good", "good", format::kHardLink);
  for (const std::size_t threads : {1, 8}) {
    const auto r = run(t, out() + std::to_string(threads), threads);
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
    // The decoder's reason text is not fixed by this test, so the refused line is cut out of the
    // output and spliced into the expected text.
    const auto refused = r.err.find("\nFAILED: refused: ");
    ASSERT_NE(refused, std::string::npos) << r.err;
    // From the newline before FAILED through the next newline inclusive; the `+ 1` skips the
    // leading newline so the search finds the line's own end.
    const std::string why = r.err.substr(refused, r.err.find('\n', refused + 1) + 1 - refused);
    // Each failure line is written before that entry's progress text: bad's CHECKSUM MISMATCH
    // comes before "file 2/7", and to-bad's FAILED before "file 6/7".
    EXPECT_EQ(r.err, "\r  file 1/7"
                     "\nCHECKSUM MISMATCH: bad\n\r  file 2/7" +
                         why +
                         "\r  file 3/7\r  file 4/7\r  file 5/7"
                         "\nFAILED: to-bad: the file it links to (bad) was not restored\n\r  file 6/7\r  file 7/7");
  }
}

TEST(FlightLimit, SixtyFourFilesPerThreadWithinAQuarterOfTheOpenFileLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Sets the soft limit, calls `flight_limit` and puts the saved limit back before returning. The
  // soft value is capped at the hard limit, since `setrlimit` cannot raise the soft limit above
  // it.
  const auto with_soft_limit = [&](rlim_t soft, std::size_t threads) {
    struct rlimit l = saved;
    l.rlim_cur = std::min(soft, saved.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
    const std::size_t n = flight_limit(threads);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    return n;
  };
  // Every case below needs a soft limit of 4096, which cannot be set under a lower hard limit.
  if (saved.rlim_max < 4096) GTEST_SKIP() << "open-file hard limit " << saved.rlim_max << " is below 4096";
  // A quarter of 4096 is 1024: 64 for one thread and 256 for four fit, while 32 threads (2048) are
  // capped at 1024.
  EXPECT_EQ(with_soft_limit(4096, 1), 64u);
  EXPECT_EQ(with_soft_limit(4096, 4), 256u);
  EXPECT_EQ(with_soft_limit(4096, 32), 1024u);
  // A quarter of 256 is 64, below the 512 that eight threads would get.
  EXPECT_EQ(with_soft_limit(256, 8), 64u);  // macOS's default
  // A quarter of 12 would be 3, yet the expected result is 8.
  EXPECT_EQ(with_soft_limit(12, 8), 8u);
}

TEST_F(Extract, BadFilesAreReportedAndLeaveNothing) {
  Tree t;
  t.file("good", "fine");
  t.file("bad", "tampered", 0644, true);
  t.link("to-bad", "bad", format::kHardLink);
  for (const bool test_only : {false, true}) {
    // The first pass extracts into `out()`, the second only tests.
    const auto r = run(t, test_only ? std::nullopt : std::optional<std::string>(out()));
    ASSERT_TRUE(r.counts.ok());
    EXPECT_EQ(r.counts.value().files, 2u);
    // Two failures: `bad` itself and the hard link `to-bad`, which cannot be made without it.
    EXPECT_EQ(r.counts.value().failed, 2u);
    EXPECT_NE(r.err.find("\nCHECKSUM MISMATCH: bad\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: to-bad: the file it links to (bad) was not restored\n"), std::string::npos);
    EXPECT_FALSE(exists("bad"));
    // Clears the output after each pass, so the test-only pass shows that it writes nothing, not
    // even `bad`.
    std::system(("rm -rf '" + out() + "'").c_str());
  }
}

TEST_F(Extract, ANameTheOutputRefusesFailsThatFileAloneInBothCommands) {
  Tree t;
  // Five entries, four refused: a parent step, an absolute name, an embedded NUL (shown as \x00 in
  // the message) and the link `l/./x` with a `.` step.
  t.file("a/../b", "up and back");
  t.file("/abs", "absolute");
  t.file(std::string("nul\0name", 8), "nul");
  t.file("after", "still restored");
  t.link("l/./x", "after");
  for (const bool test_only : {false, true}) {
    const auto r = run(t, test_only ? std::nullopt : std::optional<std::string>(out()));
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
    EXPECT_EQ(r.counts.value().failed, 4u) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: a/../b: unsafe path in archive: a/../b\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: /abs: unsafe path in archive: /abs\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: nul\\x00name: file name contained an unexpected NUL byte\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: l/./x: unsafe path in archive: l/./x\n"), std::string::npos) << r.err;
  }
  // These checks run after both passes; the test-only pass writes nothing, so what they see was
  // left by the extract pass.
  EXPECT_EQ(read("after"), "still restored");
  // None of the refused names leaves a folder behind: `a`, `l` and `nul` do not exist.
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("l"));
  EXPECT_FALSE(exists("nul"));
}

// One block that does not decode and one whose bytes no longer match their
// digest, among good ones: only the files that need them fail, by name and
// block, and the files after them are restored byte for byte.
TEST_F(Extract, ADamagedBlockFailsOnlyTheFilesThatNeedIt) {
  Tree t;
  t.file("one", "first block");
  t.file("two/inner", "second block");
  t.file("three", "third block");
  t.file("four", "fourth block");
  // Block 1 fails to load, while block 3 loads with one bit changed and so no longer matches its
  // chunk digest. These are two kinds of damage, and each reports its block number.
  t.undecodable.insert(1);
  t.blocks[3][0] ^= 1;
  for (const bool test_only : {false, true}) {
    const auto r = run(t, test_only ? std::nullopt : std::optional<std::string>(out()));
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
    EXPECT_EQ(r.counts.value().files, 4u);
    EXPECT_EQ(r.counts.value().failed, 2u);
    EXPECT_NE(r.err.find("\nFAILED: two/inner: block 1: engine stream is corrupt (checksum mismatch)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\nFAILED: four: block 3: chunk checksum mismatch\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read("one"), "first block");
  EXPECT_EQ(read("three"), "third block");
  EXPECT_FALSE(exists("four"));
  // `two` was made only for `two/inner`, so it is removed again when that file fails.
  EXPECT_FALSE(exists("two"));  // made for the failed file alone: removed again
  const auto left = zub::platform::current().list_dir(out()).value();
  // Staging files, recognised by their ".zub-restore-" prefix, must all be gone once the run ends.
  for (const auto& e : left) EXPECT_EQ(e.name.find(".zub-restore-"), std::string::npos) << e.name;
}

// A chunk stored as a delta whose base lies in a damaged block: the file fails,
// and the chunk's own read is used up so that the next file is served.
TEST_F(Extract, ADeltaOverADamagedBaseKeepsTheFeedInStep) {
  Tree t;
  t.file("base", "0123456789");
  t.file("next", "after the delta");
  // The delta chunk copies `next`'s chunk (block 1, same length and digest) and gets `base = 0`.
  // Chunk 2 is added and `delta` is inserted between `base` and `next`.
  format::ChunkRef delta = t.index.chunks[1];
  delta.recipe = format::kRecipeDelta;
  delta.base = 0;
  t.index.chunks.push_back(delta);
  format::FileEntry d = t.entries[1];
  d.name = "delta";
  d.chunks = {2};
  t.entries.insert(t.entries.begin() + 1, d);
  // Block 0 does not load, so `base` and `delta` fail (two failures). `next`, which reads block 1
  // after the delta has read it, must still get its bytes.
  t.undecodable.insert(0);
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
  EXPECT_EQ(r.counts.value().failed, 2u) << r.err;
  EXPECT_NE(r.err.find("\nFAILED: delta: block 0: engine stream is corrupt"), std::string::npos) << r.err;
  EXPECT_EQ(read("next"), "after the delta");
}

// Entries that the output side takes one at a time: the first of a name wins
// (files are written before folders and links), the others fail by name, and
// nothing is left for them.
TEST_F(Extract, EntriesOfOneNameAndThingsInTheWay) {
  Tree t;
  // Entry order: two files `dup`, a folder `dup`, file `plain`, two files below `plain`, links
  // `dup` and `plain`, and two hard links `hl`.
  t.file("dup", "first");
  t.file("dup", "second");
  t.folder("dup");
  t.file("plain", "a file");
  t.file("plain/under", "needs plain to be a folder");
  t.file("plain/deep/er/still", "the same");
  t.link("dup", "/etc/passwd");
  t.link("plain", "elsewhere");
  t.link("hl", "plain", format::kHardLink);
  t.link("hl", "plain", format::kHardLink);
  for (const bool test_only : {false, true}) {
    const auto r = run(t, test_only ? std::nullopt : std::optional<std::string>(out()));
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
    // Five entries lose to an earlier one of the same name: the second `dup` file, the `dup`
    // folder, the `dup` link, the `plain` link and the second `hl`. This check also runs when only
    // testing.
    const std::string same = "another entry of the same name comes first in the archive";
    for (const char* name : {"dup", "plain", "hl"})
      EXPECT_NE(r.err.find(fmt::format("\nFAILED: {}: {}\n", name, same)), std::string::npos) << name << r.err;
    if (test_only) {
      EXPECT_EQ(r.counts.value().failed, 5u) << r.err;
      continue;
    }
    // With an output folder, the two files below `plain` also fail, because `plain` is a file
    // there, which makes seven failures against five when only testing.
    EXPECT_EQ(r.counts.value().failed, 7u) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: plain/under: " + out() + "/plain: output parent is not a real directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\nFAILED: plain/deep/er/still: " + out() + "/plain: output parent is not a real directory\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(read("dup"), "first");
  EXPECT_EQ(read("plain"), "a file");
  // `hl` is a hard link to the file `plain`, so it reads that file's bytes.
  EXPECT_EQ(read("hl"), "a file");
  struct stat st;
  ASSERT_EQ(::lstat((out() + "/dup").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Names no file system takes: failed by name, the run goes on, and the deep one
// leaves none of the folders made on its way.
TEST_F(Extract, NamesTooLongFailAloneAndLeaveNoFolders) {
  Tree t;
  // The 70000-character name and the 6004-character path of 3000 `d/` steps fail on their own
  // length.
  t.file(std::string(70'000, 'n'), "long");
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  deep += "leaf";
  t.file(deep, "deep");
  std::string almost;  // within the limit as a name, past it once joined to the root
  while (almost.size() < 4080) almost += "ab/";
  almost += "leaf";
  t.file(almost, "nearly");
  // One name piece of 300 characters below `keep`; `keep`, made for it, must not remain.
  t.file("keep/" + std::string(300, 'x'), "a piece too long");
  t.file("good", "restored");
  for (const bool test_only : {false, true}) {
    const auto r = run(t, test_only ? std::nullopt : std::optional<std::string>(out()));
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
    EXPECT_EQ(r.counts.value().failed, test_only ? 3u : 4u) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find("\nFAILED: " + std::string(70'000, 'n') + ": File name too long (os error 36)\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("\nFAILED: " + deep + ": File name too long (os error 36)\n"), std::string::npos);
  }
  EXPECT_EQ(read("good"), "restored");
  EXPECT_FALSE(exists("d"));
  EXPECT_FALSE(exists("ab"));
  EXPECT_FALSE(exists("keep"));
}

TEST_F(Extract, ColonsAndBackslashesAreOrdinaryCharactersOfAName) {
  Tree t;
  // Neither `::` nor a backslash splits a name: both files land under the names as stored.
  t.file("man/Algorithm::Diff.3pm", "perl");
  t.file("back\\slash", "b");
  t.file("after", "still restored");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
  EXPECT_EQ(r.counts.value().failed, 0u) << r.err;
  EXPECT_EQ(read("man/Algorithm::Diff.3pm"), "perl");
  EXPECT_EQ(read("back\\slash"), "b");
  EXPECT_EQ(read("after"), "still restored");
}

TEST_F(Extract, APublishingFailureStopsTheRunAndLeavesNoStagingFile) {
  Tree t;
  for (int i = 0; i < 40; ++i) t.file("f" + std::to_string(i), "content " + std::to_string(i));
  // Fails with EIO every link whose destination contains "f17" (of f0 to f39, only f17), so that
  // one file cannot be published.
  struct NoLinks : zub::platform::PlatformWrapper {
    zub::Result<void> link(const std::string& a, const std::string& b) override {
      if (b.find("f17") != std::string::npos) return zub::Error::from_errno(EIO);
      return PlatformWrapper::link(a, b);
    }
  } nolinks;
  zub::platform::ScopedPlatform scope(nolinks);
  const auto r = run(t, out());
  ASSERT_FALSE(r.counts.ok());
  EXPECT_EQ(r.counts.error().message(), "Input/output error (os error 5)");
  // The error display names the output path of f17.
  EXPECT_EQ(r.counts.error().display(), out() + "/f17: Input/output error (os error 5)");
  // The failed publish leaves neither the final name nor a staging file.
  EXPECT_FALSE(exists("f17"));
  const auto left = zub::platform::current().list_dir(out()).value();
  for (const auto& e : left) EXPECT_EQ(e.name.find(".zub-restore-"), std::string::npos) << e.name;
}

TEST_F(Extract, AnOutputRootThatIsALinkStopsTheRunNamingIt) {
  ASSERT_EQ(::mkdir((dir_ + "/real").c_str(), 0755), 0);
  // The output root is a symbolic link to `real`. The run refuses it before writing anything, so
  // `real` stays empty.
  ASSERT_EQ(::symlink("real", out().c_str()), 0);
  Tree t;
  t.file("a", "a");
  t.file("b", "b");
  const auto r = run(t, out());
  ASSERT_FALSE(r.counts.ok());
  EXPECT_EQ(r.counts.error().display(), out() + ": output root is not a real directory");
  EXPECT_EQ(zub::platform::current().list_dir(dir_ + "/real").value().size(), 0u);
}

TEST_F(Extract, TestWritesNothing) {
  Tree t;
  t.file("x/y", "data");
  t.folder("x");
  t.link("l", "x/y");
  const auto r = run(t, std::nullopt);
  ASSERT_TRUE(r.counts.ok());
  EXPECT_EQ(r.counts.value().files, 1u);
  // With an empty name, `exists` looks at the output root itself: only testing does not even make
  // the root.
  EXPECT_FALSE(exists(""));
}

// A name whose folders can be made but whose full path cannot be linked into
// place: failed by name before publishing, the folders made for it removed.
TEST_F(Extract, AnOutputPathPastTheSystemLimitFailsBeforePublishing) {
  // A root of more than 200 characters. The name grows in "ab/" steps until root, slash and name
  // reach 3850 characters, then ends in a 250-character piece, so the name stays under 4096 while
  // the joined path passes the system limit.
  const std::string root = dir_ + "/" + std::string(200, 'r');
  std::string name;
  while (root.size() + 1 + name.size() < 3850) name += "ab/";
  name += std::string(250, 'l');
  ASSERT_LT(name.size(), 4096u);
  Tree t;
  t.file(name, "nowhere to go");
  t.file("fine", "restored");
  const auto r = run(t, root);
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().display();
  EXPECT_EQ(r.counts.value().failed, 1u);
  EXPECT_NE(r.err.find("\nFAILED: " + name + ": File name too long (os error 36)\n"), std::string::npos);
  const auto left = zub::platform::current().list_dir(root).value();
  // Only `fine` is left: the folders made for the long name are removed.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "fine");
}

// Links are made as stored, pointing anywhere, and only once every file and
// folder is written: an archive that plants a link and then a file under its
// name, or below it, writes nothing outside the output folder.
TEST_F(Extract, LinksAreRestoredAsStoredAndNothingIsWrittenThroughThem) {
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  Tree t;
  // `escape` points outside, and `escape/planted` is a file below it. Files are written before
  // links, so `escape` becomes a real folder, the file stays inside and the link then fails with
  // "output already exists".
  t.link("escape", outside);
  t.file("escape/planted", "must not land outside");
  // `d/sub` is a link to `..`, so `d/sub/through` cannot be made through it and fails as having no
  // real parent folder. Together with `escape`, that makes two failures.
  t.link("d/sub", "..");
  t.link("d/up", "../../outside");
  t.file("a/b/f", "f");
  t.link("a/b/in", "../../a/b/f");
  t.link("abs", "/etc/passwd");
  t.link("drive", "c:x");
  t.link("d/sub/through", "anything");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
  EXPECT_EQ(zub::platform::current().list_dir(outside).value().size(), 0u);
  EXPECT_EQ(read("escape/planted"), "must not land outside");
  EXPECT_NE(r.err.find("\nFAILED: escape: output already exists\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nFAILED: d/sub/through: " + out() + "/d/sub: output parent is not a real directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.counts.value().failed, 2u) << r.err;
  // Each of these links must hold its target exactly as stored, absolute, drive-like or escaping
  // ones included.
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"d/sub", ".."}, {"d/up", "../../outside"}, {"a/b/in", "../../a/b/f"}, {"abs", "/etc/passwd"},
           {"drive", "c:x"}}) {
    char buf[256] = {};
    const std::string path = out() + "/" + name;
    ASSERT_GT(::readlink(path.c_str(), buf, sizeof buf - 1), 0) << name;
    EXPECT_EQ(std::string(buf), target) << name;
  }
  // `a/b/in` goes up two levels from `a/b` and back down to `a/b/f`, so it reads the file written
  // before it.
  EXPECT_EQ(read("a/b/in"), "f");
  EXPECT_EQ(r.err.find("not restored"), std::string::npos);
}

TEST_F(Extract, ExistingFolderIsKeptAndAFileInTheWayFails) {
  // Before the run, `keep` exists with mode 0700 and `file` is a plain file.
  ASSERT_EQ(std::system(("mkdir -p '" + out() + "/keep' && chmod 700 '" + out() + "/keep' && touch '" + out() +
                         "/file'").c_str()),
            0);
  Tree t;
  t.folder("keep", 0755);
  t.folder("file");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok());
  EXPECT_EQ(r.counts.value().failed, 1u);
  EXPECT_NE(r.err.find("\nFAILED: file: output exists and is not a directory\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((out() + "/keep").c_str(), &st), 0);
  // The existing folder keeps its own 0700 mode; the archive's 0755 is not applied to it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Records every synchronisation of a folder, by the path it was opened with.
struct FolderSyncs : zub::platform::PlatformWrapper {
  std::mutex mutex;
  // Paths of descriptors opened with O_DIRECTORY; `close` drops an entry, so a reused descriptor
  // number is not taken for an earlier folder.
  std::map<int, std::string> open_dirs;
  // Number of syncs for each folder path.
  std::map<std::string, int> synced;
  std::string fail_in;  // a folder whose synchronisation fails
  // Both overrides take the mutex because workers open and sync folders from several threads.
  zub::Result<int> open(const std::string& p, int f, mode_t m) override {
    auto fd = PlatformWrapper::open(p, f, m);
    if (fd.ok() && (f & O_DIRECTORY)) {
      const std::lock_guard lock(mutex);
      open_dirs[fd.value()] = p;
    }
    return fd;
  }
  zub::Result<void> close(int fd) override {
    {
      const std::lock_guard lock(mutex);
      open_dirs.erase(fd);
    }
    return PlatformWrapper::close(fd);
  }
  zub::Result<void> fsync(int fd) override {
    {
      const std::lock_guard lock(mutex);
      if (const auto it = open_dirs.find(fd); it != open_dirs.end()) {
        ++synced[it->second];
        // The failure is returned instead of the real sync, after the attempt is counted.
        if (it->second == fail_in) return zub::Error::from_errno(EIO);
      }
    }
    return PlatformWrapper::fsync(fd);
  }
};

TEST_F(Extract, EachFolderWithNewNamesIsSynchronisedOnceAndNoOther) {
  ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((out() + "/keep").c_str(), 0755), 0);
  { std::ofstream(out() + "/keep/old") << "there before"; }
  ASSERT_EQ(::mkdir((out() + "/quiet").c_str(), 0755), 0);
  Tree t;
  // Thirty files in `a`, one in `b/c`, one whose name `keep/old` is taken (the single failure), an
  // empty folder `e`, a hard link into the existing `quiet` and a symbolic link in `b`.
  for (int i = 0; i < 30; ++i) t.file("a/f" + std::to_string(i), "in a " + std::to_string(i));
  t.file("b/c/deep", "deep");
  t.file("keep/old", "refused: the name is taken");
  t.folder("e");
  t.link("quiet/l", "b/c/deep", format::kHardLink);
  t.link("b/s", "c/deep");
  FolderSyncs syncs;
  {
    zub::platform::ScopedPlatform scope(syncs);
    const auto r = run(t, out());
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().display();
    EXPECT_EQ(r.counts.value().failed, 1u);
  }
  EXPECT_EQ(read("a/f7"), "in a 7");
  EXPECT_EQ(read("quiet/l"), "deep");
  // the root got a, b and e; keep got nothing new
  const std::map<std::string, int> expected = {
      {out(), 1}, {out() + "/a", 1}, {out() + "/b", 1}, {out() + "/b/c", 1}, {out() + "/quiet", 1}};
  EXPECT_EQ(syncs.synced, expected);

  // a folder that cannot be synchronised fails the run, naming it
  std::system(("rm -rf '" + out() + "'").c_str());
  FolderSyncs failing;
  failing.fail_in = out() + "/b/c";
  zub::platform::ScopedPlatform scope(failing);
  const auto r = run(t, out());
  ASSERT_FALSE(r.counts.ok());
  EXPECT_EQ(r.counts.error().display(), out() + "/b/c: Input/output error (os error 5)");
}

// The root a run makes is named durably: its parent is synchronised, also
// when the staging threads are the ones that made it.
TEST_F(Extract, ANewRootIsSynchronisedInItsParent) {
  Tree t;
  for (int i = 0; i < 40; ++i) t.file("d" + std::to_string(i % 4) + "/f" + std::to_string(i), "f" + std::to_string(i));
  // the first look at the root is slow, so that anything started before it
  // has made the root by then
  struct SlowFirstLook : FolderSyncs {
    std::string root;
    std::atomic<bool> slept{false};
    zub::Result<struct stat> lstat(const std::string& p) override {
      if (p == root && !slept.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return FolderSyncs::lstat(p);
    }
  } syncs;
  syncs.root = out();
  {
    zub::platform::ScopedPlatform scope(syncs);
    const auto r = run(t, out(), 4);
    ASSERT_TRUE(r.counts.ok()) << r.counts.error().display();
  }
  EXPECT_EQ(read("d3/f39"), "f39");
  // The root's parent, the folder that got the new name `out`, is synced exactly once.
  EXPECT_EQ(syncs.synced[out().substr(0, out().rfind('/'))], 1);
  EXPECT_EQ(syncs.synced[out()], 1);
}

// Counts the syncs of regular files and of whole file systems; either may fail.
struct FileSyncs : zub::platform::PlatformWrapper {
  std::mutex mutex;
  // `has_syncfs` controls whether whole-file-system sync is offered, and `fail_syncfs` makes each
  // such sync fail with EIO after it is counted.
  bool has_syncfs = true;
  bool fail_syncfs = false;
  int files = 0, file_systems = 0;
  bool has_sync_file_system() override { return has_syncfs; }
  zub::Result<void> sync_file_system(int fd) override {
    {
      const std::lock_guard lock(mutex);
      ++file_systems;
      if (fail_syncfs) return zub::Error::from_errno(EIO);
    }
    return PlatformWrapper::sync_file_system(fd);
  }
  zub::Result<void> fsync(int fd) override {
    struct stat st;
    // Only descriptors of regular files are counted, so folder syncs do not count toward `files`.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const std::lock_guard lock(mutex);
      ++files;
    }
    return PlatformWrapper::fsync(fd);
  }
};

TEST_F(Extract, FilesAreMadeDurableTogetherOrOneByOneWhereTheSystemCannot) {
  Tree t;
  for (int i = 0; i < 50; ++i) t.file("d" + std::to_string(i % 3) + "/f" + std::to_string(i), "file " + std::to_string(i));
  for (const bool has_syncfs : {true, false}) {
    std::system(("rm -rf '" + out() + "'").c_str());
    FileSyncs syncs;
    syncs.has_syncfs = has_syncfs;
    {
      zub::platform::ScopedPlatform scope(syncs);
      const auto r = run(t, out());
      ASSERT_TRUE(r.counts.ok()) << r.counts.error().display();
      EXPECT_EQ(r.counts.value().failed, 0u);
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(read("d" + std::to_string(i % 3) + "/f" + std::to_string(i)), "file " + std::to_string(i));
    // With whole-file-system sync, no single file is synced. Without it, each of the 50 files is
    // synced once.
    if (has_syncfs) {
      EXPECT_EQ(syncs.files, 0);
      EXPECT_GE(syncs.file_systems, 1);
    } else {
      EXPECT_EQ(syncs.files, 50);
      EXPECT_EQ(syncs.file_systems, 0);
    }
  }
}

TEST_F(Extract, AFailedSyncOfTheBatchStopsTheRunAndNamesNothing) {
  Tree t;
  // Twenty files in `sub`, the folder `sub` and a symbolic link `l`; the file-system sync of the
  // batch fails.
  for (int i = 0; i < 20; ++i) t.file("sub/f" + std::to_string(i), "content " + std::to_string(i));
  t.folder("sub");
  t.link("l", "sub/f1");
  FileSyncs syncs;
  syncs.fail_syncfs = true;
  zub::platform::ScopedPlatform scope(syncs);
  const auto r = run(t, out());
  ASSERT_FALSE(r.counts.ok());
  EXPECT_EQ(r.counts.error().display(), out() + ": Input/output error (os error 5)");
  // no file got its name, no staging file is left, nothing came after the files
  EXPECT_FALSE(exists("l"));
  const auto left = zub::platform::current().list_dir(out() + "/sub").value();
  for (const auto& e : left) ADD_FAILURE() << e.name;
}

TEST(LinkStaysInside, TextualRule) {
  const struct { const char* name; const char* target; bool inside; } cases[] = {
      {"a/b/l", "../../x", true}, {"a/b/l", "../../../x", false}, {"l", "/etc/x", false}, {"l", "c:x", false},
      {"l", "a\\b", false},       {"l", "./././x", true},         {"l", "x//y", true},     {"l", "", true},
      {"l", "..", false},         {"a/l", "..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.name, c.target), c.inside) << c.name << " " << c.target;
}

}  // namespace
}  // namespace pack
