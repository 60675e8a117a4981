/*
 * Tests the sampling, naming, duration, JSON and timed-block helpers of the estimates, and the
 * work folder's life cycle. Platform wrappers installed through ScopedPlatform point the temporary
 * folder at the test's own tmp folder, so each test can list what an estimate left behind; one
 * wrapper also injects read failures. EstimateTest gives each test fresh tmp and in folders under
 * a TempDir and removes both afterwards.
 */
#include "estimate/estimate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "archive/testing.h"
#include "estimate/estimate_internal.h"
#include "estimate/work_folder.h"
#include "pack/pipeline.h"
#include "util/platform.h"

namespace estimate {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// Points the temporary folder at a folder of the test's own, so that what the
// estimate leaves behind can be listed.
class PrivateTemp : public zub::platform::PlatformWrapper {
 public:
  explicit PrivateTemp(std::string dir) : dir_(std::move(dir)) {}
  // Only the temporary folder changes; every other call goes to the wrapped platform.
  std::string temp_dir() override { return dir_; }

 private:
  std::string dir_;
};

// Fails every read at an offset of the files whose path contains `needle`: the
// source became unreadable after the walk.
class FailingSource : public PrivateTemp {
 public:
  using PrivateTemp::PrivateTemp;
  zub::Result<int> open(const std::string& p, int f, mode_t m) override {
    auto r = inner_.open(p, f, m);
    // Remembers the descriptor of the latest successful open of a path under the test's in folder;
    // only that one descriptor is made to fail.
    if (r.ok() && p.find("/in/") != std::string::npos) bad_fd_ = *r;
    return r;
  }
  zub::Result<std::size_t> pread(int fd, std::span<std::uint8_t> b, std::uint64_t o) override {
    // The error carries EIO as its OS code, which the unreadable-source test checks.
    if (fd == bad_fd_) return zub::Error::from_errno(EIO);
    return inner_.pread(fd, b, o);
  }

 private:
  int bad_fd_ = -1;
};

// Deterministic incompressible bytes.
zub::Bytes noise(std::size_t n) {
  zub::Bytes out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    // Shift-and-xor steps on a 64-bit state; each byte is taken from the upper half of the state.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  const auto list = zub::platform::current().list_dir(dir);
  for (const auto& e : list.value()) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

class EstimateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = root_.path("tmp");
    in_ = root_.path("in");
    ASSERT_TRUE(zub::platform::current().mkdir(tmp_, 0700).ok());
    ASSERT_TRUE(zub::platform::current().mkdir(in_, 0700).ok());
  }
  void TearDown() override {
    remove_tree(tmp_);
    remove_tree(in_);
  }
  void write(const std::string& name, zub::ByteView bytes) { pack::testing::write_file(in_ + "/" + name, bytes); }

  pack::testing::TempDir root_;
  std::string tmp_, in_;
};

// With kMax's 8 MiB budget and one 100 MiB file, eight 1 MiB pieces fit. Probe k sits at
// (reverse7(k)|1)/128 of the input: k=1 gives 65/128 of 100 MiB, about 50.8 MiB, floored to 50;
// k=2 gives 33/128, about 25.8, floored to 25; k=0 gives 1/128, which floors to 0.
TEST(Sampler, PiecesOfOneLargeFileFollowTheBitReversedPositions) {
  const std::vector<Piece> pieces = choose_pieces({100 * kMiB}, sample_budget(pack::kMax));
  std::vector<std::uint64_t> offsets_mib;
  for (const auto& p : pieces) {
    EXPECT_EQ(p.file, 0u);
    EXPECT_EQ(p.length, kMiB);
    offsets_mib.push_back(p.offset / kMiB);
  }
  EXPECT_EQ(offsets_mib, (std::vector<std::uint64_t>{0, 50, 25, 75, 13, 63, 38, 88}));
}

// A total equal to the budget comes whole, one piece per file. One byte more switches to 1 MiB
// pieces, since every file here is above 4 MiB. In both cases the sample stays within the budget.
TEST(Sampler, WholeUpToTheBudgetAndSampledBeyondIt) {
  const std::uint64_t budget = sample_budget(pack::kFast);
  struct Case {
    std::vector<std::uint64_t> sizes;
    bool whole;
  };
  const Case cases[] = {
      {{budget}, true},
      {{budget / 2, budget / 2}, true},
      {{budget + 1}, false},
      {{budget / 2, budget / 2 + 1}, false},
  };
  for (const auto& c : cases) {
    const auto pieces = choose_pieces(c.sizes, budget);
    std::uint64_t total = 0;
    for (const auto& p : pieces) total += p.length;
    EXPECT_LE(total, budget);
    if (c.whole) {
      ASSERT_EQ(pieces.size(), c.sizes.size());
      for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i], (Piece{i, 0, c.sizes[i]}));
    } else {
      for (const auto& p : pieces) EXPECT_EQ(p.length, kMiB);
    }
  }
}

// The input is 164 MiB and kBalanced's budget is 12 MiB. Probes that land in the first 64 MiB pick
// whole 1 MiB files. Probes that repeat a file and offset already chosen are skipped, and the
// pieces must add up to exactly the budget.
TEST(Sampler, SmallFilesAreTakenWholeAndOnlyOnce) {
  // 64 files of 1 MiB and one of 100 MiB: small files come whole, never twice
  std::vector<std::uint64_t> sizes(64, kMiB);
  sizes.push_back(100 * kMiB);
  const auto pieces = choose_pieces(sizes, sample_budget(pack::kBalanced));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    total += pieces[i].length;
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_FALSE(pieces[i].file == pieces[j].file && pieces[i].offset == pieces[j].offset);
    // Each small file's piece must start at 0 and cover the whole file.
    if (pieces[i].file < 64) EXPECT_EQ(pieces[i], (Piece{pieces[i].file, 0, kMiB}));
  }
  EXPECT_EQ(total, sample_budget(pack::kBalanced));
}

TEST(SampleName, KeepsShortAlphanumericExtensions) {
  const std::pair<std::string, std::string> cases[] = {
      {"dir/photo.jpg", "0007.jpg"},     {"a.tar.gz", "0007.gz"},       {"x.12345678", "0007.12345678"},
      {"x.123456789", "0007"},           {"x.ta-r", "0007"},             {"noext", "0007"},
      {"dir.d/noext", "0007"},           {".bashrc", "0007"},            {"trailing.", "0007"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(sample_name(7, source), expected) << source;
  EXPECT_EQ(sample_name(0, "a.PNG"), "0000.PNG");
}

// 0.5 rounds up to 1 s and 59.5 carries over into a minute; negative and NaN durations count as
// under a second.
TEST(Duration, RoundsHalvesAwayFromZero) {
  const std::pair<double, std::string> cases[] = {
      {0.4, "less than a second"}, {-3, "less than a second"}, {std::nan(""), "less than a second"},
      {0.5, "1 s"},                {59.4, "59 s"},             {59.5, "1 min 00 s"},
      {3599, "59 min 59 s"},       {3600, "1 h 00 min"},       {7530, "2 h 05 min"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(duration(secs), text) << secs;
}

// Keys are sorted bytewise. 2.0 keeps its fraction, 1.9948e-05 prints in plain decimal while
// 1.5e-7 keeps its exponent, and NaN becomes null. sample_files, whole and disk_bound do not
// appear.
TEST(ToJson, KeysInByteOrderAndTheSharedNumberRule) {
  PackEstimate p;
  p.threads = 3, p.files = 2, p.bytes = 4096, p.sampled_bytes = 4096, p.size = 1000, p.mem_mib = 12;
  p.mode = pack::kFast, p.secs = 2.0, p.sample_secs = 1.9948e-05, p.read_secs = 1.5e-7;
  EXPECT_EQ(to_json(p),
            "{\"bytes\":4096,\"files\":2,\"kind\":\"pack\",\"mem_mib\":12,\"mode\":\"fast\",\"read_secs\":1.5e-7,"
            "\"sample_secs\":0.000019948,\"sampled_bytes\":4096,\"secs\":2.0,\"size\":1000,\"threads\":3}\n");
  ExtractEstimate x;
  x.files = 1, x.bytes = 5, x.secs = std::nan(""), x.mem_mib = 1, x.threads = 2;
  EXPECT_EQ(to_json(x), "{\"bytes\":5,\"files\":1,\"kind\":\"extract\",\"mem_mib\":1,\"secs\":null,\"threads\":2}\n");
}

// 256 blocks of 4 MiB total 1 GiB, so the stride is min(256, 1024/32) = 32; the eight picks sum to
// 32 MiB, which does not exceed the budget. With 32 blocks of 32 MiB the stride is 32, so only
// position 0 is picked. A single 100 MiB block is still timed because it comes first, and an empty
// list gives no positions.
TEST(TimedBlocks, StrideAndBudget) {
  const std::vector<std::uint64_t> many(256, 4 * kMiB);
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < 256; i += 32) expected.push_back(i);
  EXPECT_EQ(internal::timed_positions(many), expected);
  EXPECT_EQ(internal::timed_positions(std::vector<std::uint64_t>(32, 32 * kMiB)), (std::vector<std::size_t>{0}));
  EXPECT_EQ(internal::timed_positions({100 * kMiB}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(internal::timed_positions({1, 2, 3}), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(internal::timed_positions({}).empty());
}

// An empty file and a subfolder give no regular content, so the estimate returns before creating a
// work folder, and its memory is just the 60 MiB base.
TEST_F(EstimateTest, NoRegularContentTouchesNoDisk) {
  PrivateTemp os(tmp_);
  zub::platform::ScopedPlatform scope(os);
  write("empty", {});
  ASSERT_TRUE(zub::platform::current().mkdir(in_ + "/sub", 0700).ok());
  const auto inputs = pack::collect(in_).value();
  const PackEstimate e = estimate_pack(inputs, pack::Options::make(pack::kFast, 2)).value();
  EXPECT_EQ(e.files, 0u);
  EXPECT_EQ(e.bytes, 0u);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.mem_mib, 60u);
  EXPECT_EQ(e.threads, 2u);
  EXPECT_TRUE(e.whole);
  EXPECT_FALSE(e.disk_bound);
  EXPECT_TRUE(names_in(tmp_).empty());
  const std::string text = e.text();
  EXPECT_NE(text.find("estimate for 0 files, 0 B in [fast] on 2 thread(s):\n"), std::string::npos);
  EXPECT_NE(text.find("\n  time     under a second\n"), std::string::npos);
  EXPECT_NE(text.find("(the whole input was compressed once to measure it;"), std::string::npos);
}

// Three files well under fast's 32 MiB budget are sampled whole, so the scale ratio is 1. The
// estimate must come within 10 percent of a real three-thread pack of the same inputs.
TEST_F(EstimateTest, WholeSampleMatchesARealPackAndLeavesNothing) {
  PrivateTemp os(tmp_);
  zub::platform::ScopedPlatform scope(os);
  for (const char* f : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0"}) {
    const std::string s(f);
    write(s.substr(s.rfind('/') + 1) + ".txt", zub::platform::read_file(s).value());
  }
  write("noise.bin", noise(300'000));
  const auto inputs = pack::collect(in_).value();
  pack::Options options = pack::Options::make(pack::kFast, 3);
  const PackEstimate e = estimate_pack(inputs, options).value();
  // The work folder must already be removed when estimate_pack returns.
  EXPECT_TRUE(names_in(tmp_).empty());
  EXPECT_EQ(e.files, 3u);
  EXPECT_EQ(e.sample_files, 3u);
  EXPECT_EQ(e.sampled_bytes, e.bytes);
  EXPECT_TRUE(e.whole);
  EXPECT_TRUE(e.disk_bound);
  // p = min(0 blocks -> 1, + 2, 3 threads) = 3
  EXPECT_EQ(e.mem_mib, 30u * 3 + 60);

  const auto real = pack::pack_to_file(inputs, options, root_.path("real.zub")).value();
  const double error = (static_cast<double>(e.size) - static_cast<double>(real.archive_size)) * 100.0 /
                       static_cast<double>(real.archive_size);
  std::printf("whole-sample estimate %llu vs real %llu bytes: %+.1f%%\n", static_cast<unsigned long long>(e.size),
              static_cast<unsigned long long>(real.archive_size), error);
  EXPECT_LT(std::abs(error), 10.0);
  (void)zub::platform::current().unlink(root_.path("real.zub"));
}

// Both for a read error and for a vanished source, the failure's own error must come back and the
// work folder must still be removed.
TEST_F(EstimateTest, UnreadableSourceEndsTheEstimateAndRemovesTheFolder) {
  write("a.txt", zub::Bytes(5000, 'a'));
  write("b.txt", zub::Bytes(5000, 'b'));
  const auto inputs = pack::collect(in_).value();
  {
    FailingSource os(tmp_);
    zub::platform::ScopedPlatform scope(os);
    const auto r = estimate_pack(inputs, pack::Options::make(pack::kFast, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_TRUE(names_in(tmp_).empty());
  }
  {
    // a source removed after the walk
    PrivateTemp os(tmp_);
    zub::platform::ScopedPlatform scope(os);
    // The walk already recorded b.txt, so the estimate tries to open a path that is now missing.
    ASSERT_TRUE(os.unlink(in_ + "/b.txt").ok());
    const auto r = estimate_pack(inputs, pack::Options::make(pack::kFast, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::NotFound);
    EXPECT_TRUE(names_in(tmp_).empty());
  }
}

// Creating a work folder sweeps same-prefix folders whose lock nobody holds, without following
// links inside them, and leaves alone a folder that is not private (0755).
TEST_F(EstimateTest, AbandonedFoldersAreSweptAndLiveOnesKept) {
  PrivateTemp os(tmp_);
  zub::platform::ScopedPlatform scope(os);
  // a killed run's folder: nobody holds its lock; a link inside must not be followed
  const std::string abandoned = os.make_temp_dir(tmp_, "zub-estimate-").value();
  pack::testing::write_file(root_.path("outside"), zub::as_bytes(std::string_view("keep me")));
  ASSERT_TRUE(os.mkdir(abandoned + "/s", 0700).ok());
  ASSERT_TRUE(os.symlink(root_.path("outside"), abandoned + "/s/link").ok());
  ASSERT_TRUE(os.symlink(root_.path(""), abandoned + "/dirlink").ok());
  // a folder of the same prefix that is not private is none of ours
  const std::string open_folder = tmp_ + "/zub-estimate-openXX";
  ASSERT_TRUE(os.mkdir(open_folder, 0755).ok());
  // The explicit chmod sets 0755 even if the umask trimmed mkdir's mode.
  ASSERT_TRUE(os.chmod(open_folder, 0755).ok());
  {
    const WorkFolder live = WorkFolder::create("zub-estimate-").value();
    const WorkFolder second = WorkFolder::create("zub-estimate-").value();
    EXPECT_NE(live.path(), second.path());
    const auto names = names_in(tmp_);
    EXPECT_EQ(names.size(), 3u);  // the two live ones and the foreign one
    // The abandoned folder is already gone while both live folders exist.
    EXPECT_EQ(std::count(names.begin(), names.end(), abandoned.substr(abandoned.rfind('/') + 1)), 0);
  }
  // Leaving the scope removed both live folders, so only the foreign one is left.
  EXPECT_EQ(names_in(tmp_), (std::vector<std::string>{"zub-estimate-openXX"}));
  // The 7-byte file behind the swept symlink must survive.
  EXPECT_EQ(zub::platform::read_file(root_.path("outside")).value().size(), 7u);
  (void)os.rmdir(open_folder);
  (void)os.unlink(root_.path("outside"));
}

// The work folder must have mode 0700, and create_private_file must refuse both an existing name
// and a symlink, without creating the link's target.
TEST_F(EstimateTest, SampleFilesAreCreatedExclusively) {
  PrivateTemp os(tmp_);
  zub::platform::ScopedPlatform scope(os);
  const WorkFolder work = WorkFolder::create("zub-estimate-").value();
  struct stat st = zub::platform::current().stat(work.path()).value();
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(create_private_file(work.fd(), "0000").ok());
  EXPECT_EQ(create_private_file(work.fd(), "0000").error().kind(), zub::ErrorKind::AlreadyExists);
  ASSERT_TRUE(os.symlink(root_.path("target"), work.path() + "/0001").ok());
  EXPECT_FALSE(create_private_file(work.fd(), "0001").ok());
  EXPECT_FALSE(os.lstat(root_.path("target")).ok());
}

// An archive whose one file is an XOR delta against a chunk of another block.
TEST(ExtractEstimate, CountsTheBlocksOfDeltaBases) {
  pack::testing::TempDir dir;
  pack::testing::ArchiveBuilder b;
  const std::string base_text(4096, 'x');
  const std::uint32_t base_block = b.add_block(zub::as_bytes(base_text), codec::kZstd);
  const std::uint32_t base_chunk = b.add_chunk(base_block, 0, 4096);
  const zub::Bytes delta(4096, 0);  // the file equals its base
  const std::uint32_t delta_block = b.add_block(delta, codec::kStore);
  const std::uint32_t delta_chunk = b.add_chunk(delta_block, 0, 4096);
  // Marking the chunk as a delta of base_chunk makes the store block depend on the zstd block, so
  // extracting the one file needs both blocks.
  b.index().chunks[delta_chunk].recipe = format::kRecipeDelta;
  b.index().chunks[delta_chunk].base = base_chunk;
  b.index().chunks[delta_chunk].digest = b.index().chunks[base_chunk].digest;
  format::FileEntry f;
  f.name = "copy";
  f.size = f.stored = 4096;
  f.digest = zub::blake3::hash(zub::as_bytes(base_text));
  f.chunks = {delta_chunk};
  b.add_full_snapshot(1'600'000'000, {});  // snapshot 1 selects nothing
  b.add_full_snapshot(1'700'000'000, {f});
  b.finish();
  pack::testing::write_file(dir.path("a.zub"), b.bytes());
  auto opened = pack::Archive::open(dir.path("a.zub"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const pack::Archive& archive = *opened;

  // With no snapshot given, the selection holds the one file of the later snapshot.
  const auto r = pack::estimate_extract(archive, std::nullopt, {}, 4);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ExtractEstimate& e = *r;
  EXPECT_EQ(e.files, 1u);
  EXPECT_EQ(e.bytes, 4096u);
  EXPECT_EQ(e.blocks, 2u);
  // Both blocks are tiny, so the stride is 1 and both fit within the timing budget.
  EXPECT_EQ(e.timed_blocks, 2u);
  EXPECT_EQ(e.threads, 4u);
  // largest block memory: zstd's 40 MiB, times min(2 blocks, 4 threads), plus 60
  EXPECT_EQ(e.mem_mib, 40u * 2 + 60);

  const ExtractEstimate none = pack::estimate_extract(archive, 1, {}, 4).value();
  EXPECT_EQ(none.files, 0u);
  EXPECT_EQ(none.blocks, 0u);
  EXPECT_EQ(none.mem_mib, 60u);
  const std::string text = none.text(std::nullopt);
  EXPECT_NE(text.find("estimate for extracting 0 files, 0 B (0 solid blocks) on 4 thread(s):\n"), std::string::npos);
  EXPECT_NE(text.find("  time     less than a second (decoding 0 of 0 blocks was timed)\n"), std::string::npos);
  EXPECT_EQ(text.find(" free\n"), std::string::npos);
  // Passing an output folder adds the indented free-space line.
  EXPECT_NE(none.text(dir.path("")).find("\n           "), std::string::npos);

  // There is no snapshot 5, so the selection fails and the estimate returns that error.
  EXPECT_FALSE(pack::estimate_extract(archive, 5, {}, 4).ok());
}

}  // namespace
}  // namespace estimate
