/*
 * Tests the pack pipeline end to end by packing temporary trees and checking each archive three
 * ways: through the index decoder and block codecs, by comparing against the index Archive::open
 * reads, and through an outside Python script. Failure cases wrap the platform writes or the block
 * codecs and check that nothing is left in the output folder. Other tests cover the block-size
 * rule, an archive inside its own input, streamed and grown files, warnings for skipped names,
 * transforms, and an append that chains onto a base segment.
 */
#include "pack/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "codec/codec.h"
#include "format/index.h"
#include "pack/chunker.h"
#include "transform/trials.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "walk/testing.h"

namespace pack {
namespace {

using testing::TempDir;
using testing::write_file;
using zub::Bytes;
namespace platform = zub::platform;

// One archived name as a listing reports it. The digest is filled only for kind 0 entries, so
// every other kind compares with an empty digest.
struct Seen {
  int kind = 0;
  std::uint64_t size = 0;
  std::string digest;  // hex; "cm" when the outside reader could not decode
  std::string link;
  bool operator==(const Seen&) const = default;
};
using Listing = std::map<std::string, Seen>;

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{kind " << s.kind << ", size " << s.size << ", " << s.digest << ", link '" << s.link << "'}";
}

std::string hex(const format::Digest& d) { return zub::blake3::to_hex(d); }

// What an archive of `root` must hold, from the files themselves.
Listing expected(const std::string& root) {
  // Built from the walk and the files on disk, with kind 0 contents hashed by BLAKE3.
  Listing out;
  auto inputs = collect(root);
  EXPECT_TRUE(inputs.ok());
  for (const auto& in : *inputs) {
    Seen s{in.kind, in.size, "", in.link};
    if (in.kind == 0) s.digest = hex(zub::blake3::hash(*platform::read_file(in.path)));
    out[in.name] = s;
  }
  return out;
}

// Reads the archive back through the index decoder and the block codecs.
Listing read_back(const std::string& path) {
  Listing out;
  const Bytes data = *platform::read_file(path);
  // At least an 8-byte header plus the 44-byte footer.
  EXPECT_GE(data.size(), 52u);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "ZUB2");
  // The footer holds offset, stored size and raw size at 0, 8 and 16, the first 16 bytes of the
  // stored segment's BLAKE3 hash at 24, and the magic at 40.
  const std::uint8_t* f = data.data() + data.size() - 44;
  const auto offset = zub::load_le<std::uint64_t>(f), stored = zub::load_le<std::uint64_t>(f + 8),
             raw = zub::load_le<std::uint64_t>(f + 16);
  EXPECT_EQ(std::string(f + 40, f + 44), "ZUB7");
  // The footer must follow the stored segment directly, with nothing after it.
  EXPECT_EQ(offset + stored + 44, data.size());
  const zub::ByteView stored_seg(data.data() + offset, stored);
  const auto check = zub::blake3::hash(stored_seg);
  EXPECT_TRUE(std::equal(check.begin(), check.begin() + 16, f + 24));
  auto seg = codec::zstd_frame(stored_seg, raw);
  EXPECT_TRUE(seg.ok());
  auto index = format::Index::decode_onto(*seg, 7, std::nullopt);
  EXPECT_TRUE(index.ok()) << index.error().message();
  if (!index.ok()) return out;
  // the archive opener reads the same index
  auto opened = Archive::open(path);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  if (opened.ok()) EXPECT_TRUE(opened->index() == *index);
  // Caches each decompressed block, so a block shared by many chunks is decoded once.
  std::map<std::uint32_t, Bytes> blocks;
  for (const format::FileEntry* e : index->last_list()) {
    Seen s{e->kind, e->size, "", e->link};
    if (e->kind == 0) {
      Bytes content;
      for (const auto id : e->chunks) {
        const auto& c = index->chunks.at(id);
        const auto& b = index->blocks.at(c.block);
        if (!blocks.count(c.block)) {
          auto dec = codec::decompress(b.codec, zub::ByteView(data).subspan(b.offset, b.stored), b.raw);
          EXPECT_TRUE(dec.ok());
          blocks[c.block] = std::move(*dec);
        }
        const Bytes& bb = blocks[c.block];
        content.insert(content.end(), bb.begin() + c.offset, bb.begin() + c.offset + c.length);
      }
      // Transformed content is restored before its size and digest are checked against the entry.
      if (e->transform != 0) content = *transform::restore(e->transform, content, e->size);
      EXPECT_EQ(content.size(), e->size);
      s.digest = hex(zub::blake3::hash(content));
      EXPECT_EQ(s.digest, hex(e->digest)) << e->name;
    }
    out[e->name] = s;
  }
  return out;
}

// The outside check: Python, the zstd and xz tools and b3sum.
Listing read_with_tools(const std::string& path, bool skip_cm) {
  // The script is taken from ZUB_SOURCE_DIR when that is set, otherwise from next to this source
  // file.
  const char* src = std::getenv("ZUB_SOURCE_DIR");
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  const std::string script = src ? std::string(src) + "/src/pack/testdata/read_archive.py" : here + "/testdata/read_archive.py";
  const std::string cmd = "python3 " + script + " " + path + (skip_cm ? " --skip-cm" : "");
  Listing out;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::size_t at = 0;
    // Splits a line at tabs into name, kind, size, digest and link; any other field count fails
    // the expectation.
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() == 5) out[f[0]] = Seen{std::stoi(f[1]), std::stoull(f[2]), f[3], f[4]};
  }
  return out;
}

// Deterministic for a seed, so two calls with the same seed and length give identical files.
std::string text_bytes(std::size_t n, int seed) {
  std::string out;
  while (out.size() < n) out += fmt::format("line {} of file {}: the quick brown fox\n", out.size() % 977, seed);
  out.resize(n);
  return out;
}

// Gives 5 files, where b.txt duplicates a.txt, plus one folder, a symlink to a.txt and a hard link
// to c.log.
void make_tree(const std::string& root, std::size_t scale) {
  testing::make_dir(root);
  testing::make_dir(root + "/sub");
  write_file(root + "/a.txt", text_bytes(40'000 * scale, 1));
  write_file(root + "/sub/b.txt", text_bytes(40'000 * scale, 1));  // duplicate content
  write_file(root + "/sub/c.log", text_bytes(7'000, 3));
  testing::write_bytes(root + "/noise.bin", testing::noise(30'000 * scale, 4));
  write_file(root + "/empty", "");
  ASSERT_EQ(::symlink("a.txt", (root + "/link").c_str()), 0);
  ASSERT_EQ(::link((root + "/sub/c.log").c_str(), (root + "/hard").c_str()), 0);
}

// The block size is fixed at 4 MiB and transforms are off, so outputs depend only on mode and
// thread count.
Options options_for(Mode mode, std::size_t threads) {
  Options o = Options::make(mode, threads);
  o.block_size = 4u << 20;
  o.transforms = false;
  return o;
}

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> out;
  const auto list = platform::current().list_dir(dir);
  for (const auto& e : *list) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Pipeline, BlockSize) {
  // 100 MiB / 8 = 13,107,200 is in range, 10 MiB / 4 is raised to 4 MiB, 1 GiB / 4 is cut to 64
  // MiB, and all zeros give 4 MiB.
  EXPECT_EQ(run_block_size(100ull << 20, 8, 32u << 20), 13'107'200u);
  EXPECT_EQ(run_block_size(10ull << 20, 4, 32u << 20), 4u << 20);
  EXPECT_EQ(run_block_size(10ull << 20, 1, 32u << 20), 10u << 20);
  EXPECT_EQ(run_block_size(1ull << 30, 4, 64u << 20), 64u << 20);
  EXPECT_EQ(run_block_size(0, 0, 0), 4u << 20);
}

TEST(Pipeline, EveryModeAndThreadCountReadsBack) {
  TempDir t;
  for (Mode mode : {kFast, kBalanced, kSmart, kMax}) {
    // Max mode is skipped when the cm codec cannot compress a 100-byte probe.
    if (auto cm = codec::compress(codec::kCm, Bytes(100, 1)); mode == kMax && !cm.ok()) {
      std::printf("max mode skipped: %s\n", cm.error().message().c_str());
      continue;
    }
    // context mixing is slow: small inputs in max mode
    const std::string root = t / fmt::format("in{}", int(mode));
    make_tree(root, mode == kMax ? 1 : 2);
    Listing want = expected(root);
    for (std::size_t threads : {1, 8}) {
      const std::string archive = t / fmt::format("m{}-t{}.zub", int(mode), threads);
      ::testing::internal::CaptureStderr();
      auto stats = pack_to_file(*collect(root), options_for(mode, threads), archive);
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(stats.ok()) << stats.error().message();
      EXPECT_EQ(stats->files, 5u);
      EXPECT_EQ(stats->folders, 1u);
      EXPECT_EQ(stats->symlinks, 1u);
      EXPECT_EQ(stats->hard_links, 1u);
      EXPECT_EQ(stats->snapshot, 1u);
      // At least b.txt's bytes repeat a.txt.
      EXPECT_GE(stats->duplicate_bytes, 40'000u * (mode == kMax ? 1 : 2));
      struct stat st;
      ASSERT_EQ(::stat(archive.c_str(), &st), 0);
      EXPECT_EQ(stats->archive_size, std::uint64_t(st.st_size));
      EXPECT_EQ(read_back(archive), want);
      // In max mode the script skips cm blocks and reports "cm", so those digests are taken from
      // the expected listing.
      Listing tools = read_with_tools(archive, mode == kMax);
      for (auto& [name, seen] : tools)
        if (seen.digest == "cm") seen.digest = want[name].digest;
      EXPECT_EQ(tools, want) << "mode " << int(mode) << " threads " << threads;
    }
  }
  // No staging name may be left in the temp folder after the packs.
  const auto left = folder_names(t.path());
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.rfind(".zub-restore-", 0) == 0; }),
            0);
}

TEST(Pipeline, OneFileAndAnEmptyInput) {
  TempDir t;
  write_file(t / "only.txt", text_bytes(200'000, 9));
  for (Mode mode : {kFast, kSmart}) {
    const std::string archive = t / fmt::format("one{}.zub", int(mode));
    ::testing::internal::CaptureStderr();
    auto stats = pack_to_file(*collect(t / "only.txt"), options_for(mode, 8), archive);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(read_back(archive), expected(t / "only.txt"));
    EXPECT_EQ(read_with_tools(archive, false), expected(t / "only.txt"));
  }
  testing::make_dir(t / "nothing");
  ::testing::internal::CaptureStderr();
  // Even an empty input prints the last-blocks line and yields an archive with no entries.
  auto empty = pack_to_file({}, options_for(kFast, 1), t / "empty.zub");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(err, "  compressing the last blocks...\n");
  EXPECT_TRUE(read_back(t / "empty.zub").empty());
}

TEST(Pipeline, SecondPackToTheSamePathFails) {
  TempDir t;
  write_file(t / "f", "content");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pack_to_file(*collect(t / "f"), options_for(kFast, 1), t / "x.zub").ok());
  const Bytes first = *platform::read_file(t / "x.zub");
  // The second pack must fail without touching the first archive or leaving a staging file.
  auto again = pack_to_file(*collect(t / "f"), options_for(kFast, 1), t / "x.zub");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "output already exists");
  EXPECT_EQ(*platform::read_file(t / "x.zub"), first);
  EXPECT_EQ(folder_names(t.path()), (std::vector<std::string>{"f", "x.zub"}));

  EXPECT_EQ(pack_to_file({}, options_for(kFast, 1), t / "bad\xff").error().message(),
            "archive filename must be valid UTF-8");
  // A trailing slash leaves an empty name.
  EXPECT_EQ(pack_to_file({}, options_for(kFast, 1), t.path() + "/").error().message(),
            "archive filename must be valid UTF-8");
  EXPECT_EQ(pack_to_file({}, options_for(kFast, 1), std::string("a\0b", 3)).error().message(),
            "file name contained an unexpected NUL byte");
}

// Fails every write after the first `allowed` ones with ENOSPC.
class FullDisk : public platform::PlatformWrapper {
 public:
  // The counter is atomic because writes can come from the writer thread. One write succeeds and
  // every later one fails with ENOSPC.
  explicit FullDisk(int allowed) : left_(allowed) {}
  zub::Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    if (left_-- <= 0) return zub::Error::from_errno(ENOSPC);
    return inner_.write(fd, b);
  }

 private:
  std::atomic<int> left_;
};

// Fails the write that carries the footer.
class FailFooter : public platform::PlatformWrapper {
 public:
  zub::Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    // Matches any write buffer whose last four bytes are the footer magic.
    if (b.size() >= 4 && std::string(b.end() - 4, b.end()) == "ZUB7") return zub::Error::from_errno(EIO);
    return inner_.write(fd, b);
  }
};

class FailingCodecs : public BlockCodecs {
 public:
  zub::Result<Bytes> compress(std::uint8_t c, zub::ByteView d) const override {
    // Codec id 1 always fails; every other id goes to the default codecs.
    if (c == 1) return codec::invalid("engine ran out of memory");
    return BlockCodecs::compress(c, d);
  }
};

TEST(Pipeline, FailuresLeaveNoArchiveAndNoStagingFile) {
  TempDir t;
  make_tree(t / "in", 20);
  const auto inputs = *collect(t / "in");
  struct Case {
    std::string what;
    std::function<zub::Result<PackStats>()> run;
    std::string message;
  };
  FailingCodecs failing;
  // Each case must fail with its own message and leave t/"out" empty.
  std::vector<Case> cases = {
      {"codec", [&] { return pack_to_file(inputs, options_for(kFast, 4), t / "out/a.zub", failing); },
       "engine ran out of memory"},
      {"write", [&] {
         FullDisk full(1);
         platform::ScopedPlatform scope(full);
         return pack_to_file(inputs, options_for(kFast, 4), t / "out/a.zub");
       },
       "No space left on device (os error 28)"},
      {"index write", [&] {
         FailFooter footer;
         platform::ScopedPlatform scope(footer);
         return pack_to_file(inputs, options_for(kFast, 1), t / "out/a.zub");
       },
       "Input/output error (os error 5)"},
      {"removed", [&] {
         // A copy of the first input is put in front under a name and path that do not exist, so
         // reading it fails.
         auto gone = inputs;
         InputFile ghost = gone.front();
         ghost.name = "ghost";
         ghost.path = t / "in/ghost";
         gone.insert(gone.begin(), ghost);
         return pack_to_file(gone, options_for(kFast, 2), t / "out/a.zub");
       },
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = c.run();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_TRUE(folder_names(t / "out").empty()) << c.what;
  }
}

TEST(Pipeline, ArchiveInsideItsOwnInputIsLeftOut) {
  TempDir t;
  testing::make_dir(t / "in");
  write_file(t / "in/keep.txt", text_bytes(10'000, 1));
  // the archive file exists inside the walked folder under two names
  write_file(t / "in/self.zub", "");
  // Both names share the archive's device and inode, so both must be left out.
  ASSERT_EQ(::link((t / "in/self.zub").c_str(), (t / "in/alias").c_str()), 0);
  const auto inputs = *collect(t / "in");
  ASSERT_EQ(inputs.size(), 3u);
  {
    auto file = platform::File::open(t / "in/self.zub", O_WRONLY | O_CLOEXEC).value();
    BufferedWriter writer(std::move(file));
    // An 8-byte header is written by hand, since pack_core starts its blocks at 8.
    ASSERT_TRUE(writer.write(zub::as_bytes(std::string("ZUB2\x07\0\0\0", 8))).ok());
    ::testing::internal::CaptureStderr();
    auto stats = pack_core(inputs, options_for(kFast, 2), writer, 8, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    // Only keep.txt remains, and because alias was dropped it is not counted as a hard link.
    EXPECT_EQ(stats->files, 1u);
    EXPECT_EQ(stats->hard_links, 0u);
  }
  const Listing back = read_back(t / "in/self.zub");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.begin()->first, "keep.txt");
}

TEST(Pipeline, LargeAndGrownFilesAreStreamedInPieces) {
  TempDir t;
  testing::make_dir(t / "in");
  testing::write_bytes(t / "in/big", testing::noise(200'000, 5));
  write_file(t / "in/grows", "small at walk time");
  const auto inputs = *collect(t / "in");
  // grows past the threshold after the walk: read at most threshold + 1 bytes whole
  Bytes grown = testing::noise(150'000, 6);
  testing::write_bytes(t / "in/grows", grown);
  Options o = options_for(kFast, 2);
  // big (200,000 bytes) is above the 64 KiB threshold and is read in 20,000-byte pieces. grows was
  // small at walk time but is 150,000 bytes at read time.
  o.stream_threshold = 64 * 1024;
  o.stream_piece = 20'000;
  ::testing::internal::CaptureStderr();
  auto stats = pack_to_file(inputs, o, t / "a.zub");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  const Listing back = read_back(t / "a.zub");
  EXPECT_EQ(back, expected(t / "in"));
  EXPECT_EQ(back.at("grows").size, 150'000u);

  // streamed chunks equal the chunks of the whole file at once
  const Bytes data = *platform::read_file(t / "a.zub");
  const std::uint8_t* f = data.data() + data.size() - 44;
  auto seg = codec::zstd_frame(zub::ByteView(data).subspan(zub::load_le<std::uint64_t>(f), zub::load_le<std::uint64_t>(f + 8)),
                               zub::load_le<std::uint64_t>(f + 16));
  auto index = format::Index::decode_onto(*seg, 7, std::nullopt);
  ASSERT_TRUE(index.ok());
  for (const format::FileEntry* e : index->last_list()) {
    // Chunk counts and lengths must match chunking the whole file in one call.
    const auto cuts = split_chunks(*platform::read_file(t / ("in/" + e->name)));
    ASSERT_EQ(e->chunks.size(), cuts.size()) << e->name;
    for (std::size_t i = 0; i < cuts.size(); ++i) EXPECT_EQ(index->chunks[e->chunks[i]].length, cuts[i].second);
  }
}


TEST(Pipeline, SpecialFilesAndBadNamesAreLeftOutWithWarnings) {
  TempDir t;
  testing::make_dir(t / "in");
  write_file(t / "in/good", "kept");
  write_file(t / "in/bad\xff", "dropped");
  ASSERT_EQ(::mkfifo((t / "in/pipe").c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  auto inputs = collect(t / "in");
  // The pipe and the non-UTF-8 name are skipped with warnings, so only "good" is archived.
  auto stats = pack_to_file(*inputs, options_for(kBalanced, 2), t / "a.zub");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_NE(err.find("warning: not archived (special file): pipe\n"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: not archived (name is not UTF-8): "), std::string::npos) << err;
  EXPECT_EQ(read_with_tools(t / "a.zub", false), expected(t / "in"));
  EXPECT_EQ(read_back(t / "a.zub").size(), 1u);
}

TEST(Pipeline, TransformsRunOutsideFastMode) {
  TempDir t;
  testing::make_dir(t / "in");
  const auto exe = platform::read_file("/usr/bin/ls");
  if (!exe.ok()) GTEST_SKIP() << "no /usr/bin/ls to pack";
  testing::write_bytes(t / "in/ls", *exe);
  Options o = options_for(kBalanced, 2);
  o.transforms = true;
  ::testing::internal::CaptureStderr();
  auto stats = pack_to_file(*collect(t / "in"), o, t / "a.zub");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  const auto trials = transform::trials(*exe);
  // A transformed file is expected only when the last trial for the executable was kept as stored.
  const bool kept = !trials.empty() && trials.back().stored;
  EXPECT_EQ(stats->bcj_files + stats->jpeg_files + stats->brindlet_files, kept ? 1u : 0u);
  EXPECT_EQ(read_back(t / "a.zub"), expected(t / "in"));
}

// Reads the segment that the footer ending at `end` leads to.
Bytes segment_at(const Bytes& data, std::size_t end) {
  // Same footer layout as in read_back, with the footer ending at end instead of the file's end.
  const std::uint8_t* f = data.data() + end - 44;
  auto seg = codec::zstd_frame(zub::ByteView(data).subspan(zub::load_le<std::uint64_t>(f), zub::load_le<std::uint64_t>(f + 8)),
                               zub::load_le<std::uint64_t>(f + 16));
  EXPECT_TRUE(seg.ok());
  return seg.ok() ? *seg : Bytes();
}

TEST(Pipeline, AppendOntoABaseChainsAndCopiesUnchangedEntries) {
  TempDir t;
  make_tree(t / "in", 1);
  const auto inputs = *collect(t / "in");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pack_to_file(inputs, options_for(kFast, 2), t / "a.zub").ok());
  const Bytes first = *platform::read_file(t / "a.zub");
  const Bytes seg1 = segment_at(first, first.size());
  auto index = format::Index::decode_onto(seg1, 7, std::nullopt);
  ASSERT_TRUE(index.ok());
  // Base built from the first archive's full segment, with no chain yet and depth 0.
  const BaseState base{*index, seg1.size(), 0, 0};
  {
    BufferedWriter writer(platform::File::open(t / "a.zub", O_WRONLY | O_APPEND | O_CLOEXEC).value());
    // Appends onto the first archive from its end; every input is unchanged, so no new raw bytes
    // are expected.
    auto stats = pack_core(inputs, options_for(kFast, 2), writer, first.size(), &base);
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(stats->snapshot, 2u);
    EXPECT_EQ(stats->unchanged_files, 5u);
    EXPECT_EQ(stats->raw_by_kind, (std::array<std::uint64_t, 5>{}));
  }
  ::testing::internal::GetCapturedStderr();
  const Bytes both = *platform::read_file(t / "a.zub");
  const Bytes seg2 = segment_at(both, both.size());
  auto link = format::Index::chain_link(seg2, 7);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link->has_value());
  EXPECT_EQ((*link)->base_end, first.size());
  EXPECT_EQ((*link)->depth, 1u);
  auto chained = format::Index::decode_onto(seg2, 7, std::move(*index));
  ASSERT_TRUE(chained.ok()) << chained.error().message();
  ASSERT_EQ(chained->snapshots.size(), 2u);
  // nothing changed: one copy edit over the whole previous list
  EXPECT_EQ(chained->snapshots[1].edits, (std::vector<format::Edit>{{format::Edit::kCopy, 0, 8}}));
  EXPECT_TRUE(chained->snapshots[1].entries.empty());
  auto opened = Archive::open(t / "a.zub");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->depth(), 1u);
  EXPECT_EQ(opened->index().snapshots.size(), 2u);
  EXPECT_EQ(opened->full_length(), seg1.size());
  // The chain length is the raw size of the single chained segment.
  EXPECT_EQ(opened->chain_length(), seg2.size());
}

}  // namespace
}  // namespace pack
