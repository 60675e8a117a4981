// Crafted archives through `zub x`, `t`, `l` and `zip`, run as a program: decode
// bombs stay within seconds and a bounded memory, damage fails only what it
// touches, names that cannot be written fail by name, links are made as stored
// without anything written through them.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/testing.h"
#include "cli/testing.h"

namespace cli {
namespace {

using pack::testing::ArchiveBuilder;
using ::testing::HasSubstr;
using ::testing::Not;

// A run of zub with its peak memory and time; killed after `limit_s`.
struct Measured {
  // Exit code, or 128 plus the signal number when a signal ended the child, so a SIGKILL from the
  // time limit shows as 137.
  int status = -1;
  std::string out, err;
  double seconds = 0;
  // Peak resident set of the child in MiB, taken from the rusage that wait4 fills in.
  std::uint64_t peak_mib = 0;
  // Set when the poll loop sent SIGKILL after the limit; tests that expect a finished run check
  // that it stayed false.
  bool killed = false;
};

// Forks and execs the zub binary with stdout and stderr going to two temp files. It polls wait4
// every 5 ms so the wall-clock limit can be enforced while the child runs, then reads both files
// back and deletes them. wait4 is used so the child's resource usage comes back together with its
// status.
Measured run_measured(const std::vector<std::string>& args, int limit_s = 60) {
  // mkstemp rewrites the trailing XXXXXX in place, so the arrays must be writable; they then hold
  // the real paths used by unlink at the end.
  char out_path[] = "/tmp/zub-hostile-out-XXXXXX";
  char err_path[] = "/tmp/zub-hostile-err-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  const std::string exe = testing::zub_path();
  // Timing starts before the fork, so `seconds` includes process start-up and exec.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // In the child, fds 1 and 2 are pointed at the temp files. If execv fails, _exit(127) ends the
  // child without running the parent's exit handlers or flushing its copied stdio buffers, and the
  // parent then sees status 127.
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // argv[0] is the executable path, and the list ends with the null that execv requires. The
    // const_cast is only for execv's char* signature; the strings are not written.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  Measured m;
  int wstatus = 0;
  struct rusage usage {};
  for (;;) {
    // With WNOHANG, wait4 returns 0 while the child still runs, so the loop keeps checking the
    // deadline. `usage` holds the child's figures once it has been reaped.
    const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) break;
    // SIGKILL is sent only once. The loop then keeps waiting until the killed child is reaped, so
    // status and usage still come from a real wait.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit_s) && !m.killed) {
      ::kill(pid, SIGKILL);
      m.killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Example: a normal exit with code 1 gives 1; death by SIGKILL (signal 9) gives 137.
  m.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // Integer division by 1024; for example, 300,000 KiB gives 292 MiB.
  m.peak_mib = static_cast<std::uint64_t>(usage.ru_maxrss) / 1024;  // KiB on Linux
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  // Both descriptors were rewound just above, because the child's writes moved the shared file
  // offset to the end; without the rewind, slurp would read nothing.
  m.out = testing::slurp(out_fd);
  m.err = testing::slurp(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_path);
  ::unlink(err_path);
  return m;
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the memory limits are skipped, and only the time and status checks still
// run.
constexpr bool kMeasuresMemory = false;  // the sanitizer's shadow memory counts too
#else
constexpr bool kMeasuresMemory = true;
#endif

// A block of `raw` bytes whose stored form the test gives, with one chunk over
// all of it and a file of that chunk.
format::FileEntry crafted_block_file(ArchiveBuilder& b, const std::string& name, std::uint8_t codec,
                                     zub::ByteView stored, std::uint64_t raw, const format::Digest& digest) {
  // The block starts at the builder's current byte count and is appended right after, so its
  // offset is where its stored bytes land. `stored` is the real length of the given stream, while
  // `raw` is whatever the test claims, so the two can disagree.
  format::BlockInfo info{.raw = raw, .stored = stored.size(), .offset = b.bytes().size(), .kind = 2, .codec = codec};
  b.bytes().insert(b.bytes().end(), stored.begin(), stored.end());
  b.index().blocks.push_back(info);
  // The chunk refers to the block just pushed (index size minus one) and covers all `raw` bytes
  // from offset 0. `length` narrows `raw` to 32 bits, so the claimed size has to fit in that
  // width.
  format::ChunkRef c{.block = static_cast<std::uint32_t>(b.index().blocks.size() - 1), .offset = 0,
                     .length = static_cast<std::uint32_t>(raw)};
  // The same digest goes on the chunk and on the file, so both checks see the value the test
  // chose.
  c.digest = digest;
  b.index().chunks.push_back(c);
  format::FileEntry e;
  e.name = name;
  // Both sizes report the claimed raw length; the length of the stored stream is kept only in the
  // block info.
  e.size = e.stored = raw;
  e.mtime = 1'700'000'000;
  e.digest = digest;
  // The file's only chunk is the one pushed just above.
  e.chunks = {static_cast<std::uint32_t>(b.index().chunks.size() - 1)};
  return e;
}

// Each test gets its own temp folder, which TearDown removes.
class HostileArchives : public ::testing::Test {
 public:
  void SetUp() override {
    auto& os = zub::platform::current();
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-hostile-test-").value();
  }
  // chmod -R u+rwx runs first so that folders a test made unreadable can still be entered and
  // removed by rm -rf. The path is single-quoted for the shell.
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // lstat does not follow links, so a dangling symlink, or one pointing outside the folder, still
  // counts as existing.
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  // Records the entries as one full snapshot at a fixed time, finishes the archive and writes it
  // into the temp folder, returning its path. Every block and chunk the entries refer to must
  // already be in `b`.
  std::string finish(ArchiveBuilder& b, std::vector<format::FileEntry> entries, const std::string& name) {
    b.add_full_snapshot(1'700'000'000, std::move(entries));
    b.finish();
    const std::string p = path(name);
    pack::testing::write_file(p, b.bytes());
    return p;
  }
  std::string dir_;
};

// What one command must do with one archive.
struct Expect {
  // Expected exit status of the command.
  int status;
  // Each substring must appear somewhere in stderr; an empty list means only the status is
  // checked.
  std::vector<std::string> err_has;  // substrings of standard error
};

struct Case {
  std::string name;
  // Adds blocks and chunks to the builder and returns the snapshot's entries. It gets the
  // fixture's temp folder so that link targets can point outside the output folder.
  std::function<std::vector<format::FileEntry>(ArchiveBuilder&, const std::string& dir)> build;
  // Expectations for `x`, `t` and `zip`; `l` is expected to succeed for every case.
  Expect x, t, zip;
  // Gets the output folder as a path relative to the fixture's temp folder and inspects what `x`
  // restored there.
  std::function<void(const HostileArchives&, const std::string& out)> check_x;  // after `x`
};

TEST_F(HostileArchives, EveryCommandGoesPastWhatItCannotDo) {
  // One path component of 70,000 bytes; creating it fails with ENAMETOOLONG, error 36 on Linux.
  const std::string long_name(70'000, 'n');
  std::string deep;
  // 3,000 levels of "d/" plus "leaf" make a path of 6,004 bytes, longer than Linux's 4,096-byte
  // PATH_MAX, although every component is short.
  for (int i = 0; i < 3000; ++i) deep += "d/";
  deep += "leaf";
  // The message printed for an entry whose name an earlier entry already took; several
  // expectations reuse it.
  const std::string same_name = "another entry of the same name comes first in the archive";
  const std::vector<Case> cases = {
      {"one damaged block among three",
       [](ArchiveBuilder& b, const std::string&) {
         std::vector<format::FileEntry> e;
         for (const char* n : {"a", "b", "c"}) {
           format::FileEntry f;
           f.name = n;
           const std::string content = std::string(n) + " holds its own block of bytes";
           f.size = f.stored = content.size();
           f.digest = zub::blake3::hash(zub::as_bytes(content));
           // kStore keeps the bytes unchanged, so damaging block 1 touches only b's content.
           const auto blk = b.add_block(zub::as_bytes(content), codec::kStore);
           f.chunks = {b.add_chunk(blk, 0, static_cast<std::uint32_t>(content.size()))};
           e.push_back(f);
         }
         // Flips bit 4 of the fourth byte of block 1, which belongs to b; the expectations show
         // this caught as a chunk checksum mismatch while a and c are restored.
         b.bytes()[b.index().blocks[1].offset + 3] ^= 0x10;
         return e;
       },
       {1, {"\nFAILED: b: block 1: chunk checksum mismatch\n"}},
       {1, {"\nFAILED: b: block 1: chunk checksum mismatch\n"}},
       {1, {"error: FAILED: b: block 1: chunk checksum mismatch\n"}},
       [](const HostileArchives& h, const std::string& out) {
         EXPECT_EQ(h.read(out + "/a"), "a holds its own block of bytes");
         EXPECT_EQ(h.read(out + "/c"), "c holds its own block of bytes");
         // b must be absent altogether, not left partly written.
         EXPECT_FALSE(h.exists(out + "/b"));
       }},
      {"two files of one name",
       [](ArchiveBuilder& b, const std::string&) {
         // The first `dup` is restored and the second fails; `zip` refuses the name outright.
         return std::vector<format::FileEntry>{b.file("dup", "first"), b.file("dup", "second")};
       },
       {1, {"\nFAILED: dup: " + same_name + "\n"}},
       {1, {"\nFAILED: dup: " + same_name + "\n"}},
       {1, {"error: dup: two entries of this name; a ZIP holds each name once\n"}},
       [](const HostileArchives& h, const std::string& out) { EXPECT_EQ(h.read(out + "/dup"), "first"); }},
      {"a file and a folder of one name",
       [](ArchiveBuilder& b, const std::string&) {
         // The expectations show the file keeping the name `same`, one entry reported as shadowed,
         // and `same/inner` failing because its parent is not a real directory.
         return std::vector<format::FileEntry>{ArchiveBuilder::special("same", format::kFolder),
                                               b.file("same", "the file wins"), b.file("same/inner", "no room")};
       },
       {1, {"\nFAILED: same: " + same_name + "\n", "/same: output parent is not a real directory\n"}},
       {1, {"\nFAILED: same: " + same_name + "\n"}},
       {1, {"error: same: two entries of this name; a ZIP holds each name once\n"}},
       [](const HostileArchives& h, const std::string& out) {
         EXPECT_EQ(h.read(out + "/same"), "the file wins");
       }},
      {"a 70,000-byte name",
       [&](ArchiveBuilder& b, const std::string&) {
         // The short file comes after the long one, so `x` must go on after the failure.
         return std::vector<format::FileEntry>{b.file(long_name, "long"), b.file("short", "restored")};
       },
       {1, {"\nFAILED: " + long_name + ": File name too long (os error 36)\n"}},
       {1, {"\nFAILED: " + long_name + ": File name too long (os error 36)\n"}},
       {1, {"error: " + long_name + ": name too long for ZIP\n"}},
       [](const HostileArchives& h, const std::string& out) { EXPECT_EQ(h.read(out + "/short"), "restored"); }},
      {"a 3,000-level name",
       [&](ArchiveBuilder& b, const std::string&) {
         // `x` and `t` fail on the deep name, but `zip` is expected to succeed here, unlike with
         // the 70,000-byte name.
         return std::vector<format::FileEntry>{b.file(deep, "deep"), b.file("short", "restored")};
       },
       {1, {"\nFAILED: " + deep + ": File name too long (os error 36)\n"}},
       {1, {"\nFAILED: " + deep + ": File name too long (os error 36)\n"}},
       {0, {}},
       [](const HostileArchives& h, const std::string& out) {
         EXPECT_EQ(h.read(out + "/short"), "restored");
         // None of the 3,000 nested folders may be left behind after the deep path failed.
         EXPECT_FALSE(h.exists(out + "/d"));
       }},
      {"links absolute and relative, and files planted under their names",
       [](ArchiveBuilder& b, const std::string& dir) {
         // `escape` points at the absolute folder outside and a file is stored beneath its name;
         // `planted` is both a link and a file; `rel` points one level above the output; `inside`
         // points to a file within it.
         return std::vector<format::FileEntry>{
             ArchiveBuilder::special("escape", format::kSymlink, dir + "/outside"),
             ArchiveBuilder::special("planted", format::kSymlink, dir + "/outside/victim"),
             ArchiveBuilder::special("rel", format::kSymlink, "../outside"),
             ArchiveBuilder::special("inside", format::kSymlink, "sub/file"),
             b.file("escape/through", "stays in the output folder"),
             b.file("planted", "a file where a link would go"),
             b.file("sub/file", "linked to"),
         };
       },
       {1, {"\nFAILED: escape: output already exists\n", "\nFAILED: planted: " + same_name + "\n"}},
       {1, {"\nFAILED: planted: " + same_name + "\n"}},
       {1, {"error: planted: two entries of this name; a ZIP holds each name once\n"}},
       [&](const HostileArchives& h, const std::string& out) {
         // `outside` must stay empty: nothing was written through `escape` or `planted`.
         EXPECT_EQ(zub::platform::current().list_dir(h.path("outside")).value().size(), 0u);
         // `escape/through` is a real file under the output folder, and the link `escape` is
         // reported as "output already exists" instead of replacing it.
         EXPECT_EQ(h.read(out + "/escape/through"), "stays in the output folder");
         EXPECT_EQ(h.read(out + "/planted"), "a file where a link would go");
         // Reading through `inside` follows the relative link to `sub/file` within the output
         // folder.
         EXPECT_EQ(h.read(out + "/inside"), "linked to");
         // readlink does not add a terminating null, so the buffer starts zeroed and one byte is
         // kept free. The link text must be stored exactly as given, not resolved.
         char buf[512] = {};
         ASSERT_GT(::readlink(h.path(out + "/rel").c_str(), buf, sizeof buf - 1), 0);
         EXPECT_STREQ(buf, "../outside");
       }},
  };
  // `outside` is made once before the cases run, as the folder that check_x expects to stay empty.
  ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
  // `n` numbers each case's archive and output folder, so no two cases share a path.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder b;
    const std::string archive = finish(b, c.build(b, dir_), fmt::format("case{}.zub", n));
    const std::string out = fmt::format("out{}", n++);
    const auto x = testing::run_zub({"x", archive, path(out)});
    EXPECT_EQ(x.status, c.x.status) << x.err.substr(0, 2000);
    for (const auto& s : c.x.err_has) EXPECT_THAT(x.err, HasSubstr(s));
    // stdout names the outcome: "all verified" on success, "FAILED" otherwise.
    EXPECT_THAT(x.out, HasSubstr(c.x.status == 0 ? "all verified" : "FAILED"));
    c.check_x(*this, out);
    // Checked after every `x`, whether it succeeded or failed.
    const auto listed = zub::platform::current().list_dir(path(out)).value();
    for (const auto& e : listed)
      EXPECT_EQ(e.name.find(".zub-restore-"), std::string::npos) << e.name;
    const auto t = testing::run_zub({"t", archive});
    EXPECT_EQ(t.status, c.t.status) << t.err.substr(0, 2000);
    for (const auto& s : c.t.err_has) EXPECT_THAT(t.err, HasSubstr(s));
    const auto l = testing::run_zub({"l", archive});
    // `l` must succeed for every case, including those that `x`, `t` and `zip` fail on.
    EXPECT_EQ(l.status, 0) << l.err;
    const auto zip = testing::run_zub({"zip", archive, path(out + ".zip")});
    EXPECT_EQ(zip.status, c.zip.status) << zip.err.substr(0, 2000);
    for (const auto& s : c.zip.err_has) EXPECT_THAT(zip.err, HasSubstr(s));
    // The ZIP file exists exactly when `zip` succeeded, so a failed run leaves no partial file
    // behind.
    EXPECT_EQ(exists(out + ".zip"), c.zip.status == 0);
  }
}

// A context-mixing block that claims 256 MiB at memory level 9 from four
// payload bytes: refused within a second, without a model's memory, by every
// command that decodes it.
TEST_F(HostileArchives, AContextMixingDecodeBombIsRefusedAtOnce) {
  ArchiveBuilder b;
  // 256 << 20 = 268,435,456 bytes, the claimed raw size.
  const std::uint64_t claim = 256u << 20;
  // Eight header bytes, then the claim as eight bytes with the low byte first, then four zero
  // bytes and four payload bytes: 24 bytes in all.
  zub::Bytes stream = {'Z', 'U', 'C', 'M', 3, 1, 9, 0};
  for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(claim >> (8 * i)));
  stream.insert(stream.end(), {0, 0, 0, 0, 1, 2, 3, 4});
  // No real digest is needed; the expected error comes from the engine stream itself.
  const format::Digest digest{};
  // `after` follows the bomb, so each command must carry on past the failure.
  std::vector<format::FileEntry> entries = {crafted_block_file(b, "bomb", codec::kCm, stream, claim, digest),
                                            b.file("after", "still restored")};
  const std::string archive = finish(b, entries, "bomb.zub");
  // `t` takes only the archive; `x` and `zip` also need an output path.
  for (const std::string& command : {"t", "x", "zip"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, archive};
    if (command != "t") args.push_back(path(command == "x" ? "out" : "out.zip"));
    // Runs with run_measured's default kill limit of 60 seconds, well above the 20-second bound
    // checked below.
    const Measured m = run_measured(args);
    EXPECT_FALSE(m.killed);
    EXPECT_EQ(m.status, 1) << m.err;
    EXPECT_THAT(m.err, HasSubstr("FAILED: bomb: block 0: engine stream is corrupt (checksum mismatch)"));
    EXPECT_LT(m.seconds, 20.0);
    // the claimed output itself is allowed for (the feed budget's one block)
    if (kMeasuresMemory) EXPECT_LT(m.peak_mib, 256u + 160u);
  }
  // `x` wrote to `out`, so the file stored after the bomb must be there.
  EXPECT_EQ(read("out/after"), "still restored");
}

// Six zstd blocks of 64 MiB each from a few KiB of archive: the feed decodes
// them one or two at a time within its budget, not all at once.
TEST_F(HostileArchives, ManyLargeBlocksStayWithinTheFeedBudget) {
  ArchiveBuilder b;
  // 64 << 20 = 67,108,864 bytes per block.
  const std::uint64_t raw = 64u << 20;
  format::Digest digest{};
  zub::Bytes frame;
  {
    // The zero buffer lives only in this scope; it is freed once it has been compressed and
    // hashed, and only the frame and the digest are kept.
    const zub::Bytes zeros(raw, 0);
    frame = codec::compress_zstd(zeros, 19).value();
    digest = zub::blake3::hash(zeros);
  }
  std::vector<format::FileEntry> entries;
  // All six files share the same frame, each as its own block.
  for (int i = 0; i < 6; ++i) entries.push_back(crafted_block_file(b, fmt::format("z{}", i), codec::kZstd, frame, raw, digest));
  const std::string archive = finish(b, entries, "zeros.zub");
  // The whole archive stays under 64 KiB while its six blocks expand to 384 MiB, more than 6,000
  // times as much.
  EXPECT_LT(b.bytes().size(), 64u << 10);
  // With four threads, the feed's budget, not the thread count, has to limit how many 64 MiB
  // blocks are held at once.
  const Measured m = run_measured({"t", "-j", "4", archive});
  EXPECT_FALSE(m.killed);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_THAT(m.out, HasSubstr("tested 6 files in "));
  // 128 MiB of budget at four threads: the block in use and the next one
  // (about 130 MiB; with only the window counting blocks, 370)
  if (kMeasuresMemory) EXPECT_LT(m.peak_mib, 250u) << "peak " << m.peak_mib << " MiB";
}

}  // namespace
}  // namespace cli
