// The backup writer's pieces on their own: content storing, folder trees and
// the parent cursor with its reuse rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "backup/crypto/hash.h"
#include "backup/repo/content_store.h"
#include "backup/repo/parent_cursor.h"
#include "backup/repo/tree_builder.h"
#include "backup/repo/writer_testing.h"
#include "util/blake3.h"
#include "walk/walk.h"

namespace backup::repo {
namespace {

using testing::MemorySink;

// Members initialise in declaration order, so `cutter` is built from `gear`, and `ctx` from
// `cutter` and `id_key`. `id_key[0]` is set only afterwards, in the constructor body.
struct Fixture {
  crypto::Key32 id_key;
  chunker::Gear gear = chunker::Gear::make(crypto::Key32());
  chunker::Chunker cutter{gear, {64, 256, 1024}};
  ChunkingContext ctx{cutter, id_key};
  Fixture() { id_key[0] = 3; }
};

// `mkstemp` replaces the X's in `name` with a unique suffix and creates the file; the caller
// removes it with `unlink`.
std::string temp_file(const zub::Bytes& content) {
  char name[] = "/tmp/zub-writer-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return name;
}

// Deterministic per seed; each byte is the low 8 bits of one `mt19937` draw.
zub::Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  zub::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(StoreFile, DigestChunksAndDedup) {
  Fixture f;
  MemorySink sink;
  BackupStats stats;
  zub::Bytes data = random_bytes(20000, 1);
  const std::string path = temp_file(data);
  auto out = store_file(path, data.size(), f.ctx, sink, stats);
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE(out->source_error);
  EXPECT_EQ(out->content.digest, zub::blake3::hash(data));
  EXPECT_EQ(out->content.byte_count, data.size());
  zub::Bytes joined;
  // Chunks are stored as kind-1 blobs, and concatenating them in list order must reproduce the
  // file exactly.
  for (const auto& id : out->content.chunks) {
    const auto& blob = sink.blobs.at({1, id});
    EXPECT_EQ(crypto::keyed_digest(f.id_key, blob), id);
    joined.insert(joined.end(), blob.begin(), blob.end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(stats.new_bytes, data.size());
  EXPECT_EQ(stats.bytes_read, data.size());
  // the same content again stores nothing
  const int adds = sink.adds;
  auto again = store_file(path, data.size(), f.ctx, sink, stats);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->content.chunks, out->content.chunks);
  EXPECT_EQ(sink.adds, adds);
  // `new_bytes` stays at 20000 because the second pass adds no blob; `bytes_read` is not
  // rechecked.
  EXPECT_EQ(stats.new_bytes, data.size());
  unlink(path.c_str());
}

TEST(StoreFile, EmptyFileHasNoChunks) {
  Fixture f;
  MemorySink sink;
  BackupStats stats;
  const std::string path = temp_file({});
  auto out = store_file(path, 0, f.ctx, sink, stats);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->source_error);
  EXPECT_TRUE(out->content.chunks.empty());
  // An empty file still gets a digest, the BLAKE3 hash of zero bytes, and has no chunks.
  EXPECT_EQ(out->content.digest, zub::blake3::hash({}));
  unlink(path.c_str());
}

TEST(StoreFile, LengthChangesAreSourceErrors) {
  struct Case {
    std::size_t actual;
    std::uint64_t recorded;
    const char* message;
  };
  // a file longer than recorded is read to one byte past the recorded size only
  const Case cases[] = {
      {5000, 4000, "changed while it was read (4001 bytes, expected 4000)"},
      {3000, 4000, "changed while it was read (3000 bytes, expected 4000)"},
      {5000, 0, "changed while it was read (1 bytes, expected 0)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    MemorySink sink;
    BackupStats stats;
    const std::string path = temp_file(random_bytes(c.actual, 2));
    auto out = store_file(path, c.recorded, f.ctx, sink, stats);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->source_error);
    EXPECT_EQ(out->source_error->message(), c.message);
    // With 4000 recorded and 5000 actual, reading stops at 4001 bytes; with 0 recorded it stops at
    // 1.
    EXPECT_LE(stats.bytes_read, c.recorded + 1);
    unlink(path.c_str());
  }
}

TEST(StoreFile, MissingFileIsASourceErrorAndSinkFailureEndsTheRun) {
  Fixture f;
  MemorySink sink;
  BackupStats stats;
  // An unreadable source file leaves the result ok, with the error carried in `source_error`,
  // whereas a failing sink below fails the whole call.
  auto missing = store_file("/nonexistent/zub-x", 1, f.ctx, sink, stats);
  ASSERT_TRUE(missing.ok());
  ASSERT_TRUE(missing->source_error);
  EXPECT_EQ(missing->source_error->kind(), zub::ErrorKind::NotFound);

  const std::string path = temp_file(random_bytes(3000, 3));
  sink.fail_adds = true;
  auto full = store_file(path, 3000, f.ctx, sink, stats);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), zub::ErrorKind::StorageFull);
  unlink(path.c_str());
}

// Kind 1 is used as a folder in these tests and gets mode 0755; every other kind gets 0644.
// `mtime` is fixed so repeated builds match.
pack::InputFile input(std::string name, std::uint8_t kind) {
  pack::InputFile in;
  in.name = std::move(name);
  in.kind = kind;
  in.mode = kind == 1 ? 0755 : 0644;
  in.mtime = 1600000000;
  return in;
}

// Filling the digest with one byte makes two entries built from equal inputs identical, which lets
// identical folders share a tree.
TreeEntry file_entry(const pack::InputFile& in, std::uint8_t fill) {
  TreeEntry e = TreeEntry::of(in);
  e.digest.fill(fill);
  return e;
}

// "gone" is a kind-0 input with no entry in `files`, so it is left out. Names sort by raw bytes:
// "B" (0x42) comes before "a" (0x61).
TEST(BuildTrees, SortedByNameBytesDeepestFirstAndDeduplicated) {
  Fixture f;
  MemorySink sink;
  BackupStats stats;
  std::vector<pack::InputFile> inputs = {input("a", 0), input("B", 0), input("d1", 1), input("d2", 1),
                                         input("d1/x", 0), input("d2/x", 0), input("empty", 1),
                                         input("gone", 0)};
  std::map<std::string, TreeEntry> files;
  for (const auto& in : inputs)
    if (in.kind == 0 && in.name != "gone") files[in.name] = file_entry(in, 7);
  auto root = build_trees(inputs, files, f.id_key, sink, stats);
  ASSERT_TRUE(root.ok()) << root.error().message();
  auto record = sink.blobs.at({2, *root});
  auto entries = decode_tree(record);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // the skipped file is absent, its folder still listed; "B" before "a"
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "d1", "d2", "empty"}));
  // two identical folders share one stored tree
  EXPECT_EQ((*entries)[2].subtree, (*entries)[3].subtree);
  // The empty folder's record is four zero bytes, stored as a kind-2 blob.
  const auto empty_tree = sink.blobs.at({2, (*entries)[4].subtree});
  EXPECT_EQ(empty_tree, (zub::Bytes{0, 0, 0, 0}));
  // `d1` and `d2` each hold an identical `x`, so they yield one tree id and one add; the root and
  // `empty` make the other two.
  EXPECT_EQ(sink.adds, 3);  // root, d1 (= d2), empty
  // a second build over the same input stores nothing new
  std::map<std::string, TreeEntry> files2;
  for (const auto& in : inputs)
    if (in.kind == 0 && in.name != "gone") files2[in.name] = file_entry(in, 7);
  auto again = build_trees(inputs, files2, f.id_key, sink, stats);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *root);
  // Rebuilding the same input yields the same root id, and every tree is already present in the
  // sink, so `adds` stays at 3.
  EXPECT_EQ(sink.adds, 3);
}

TEST(BuildTrees, EmptyFolderTreeAndAFileOfFourZerosAreTwoBlobs) {
  // the id of an empty folder's record (00 00 00 00) is the id of a 4-byte
  // file of zeros: the two kinds must not deduplicate against each other
  Fixture f;
  MemorySink sink;
  BackupStats stats;
  const std::string path = temp_file(zub::Bytes(4, 0));
  auto content = store_file(path, 4, f.ctx, sink, stats);
  ASSERT_TRUE(content.ok());
  ASSERT_EQ(content->content.chunks.size(), 1u);
  std::vector<pack::InputFile> inputs = {input("e", 1)};
  std::map<std::string, TreeEntry> files;
  auto root = build_trees(inputs, files, f.id_key, sink, stats);
  ASSERT_TRUE(root.ok());
  auto entries = decode_tree(sink.blobs.at({2, *root}));
  ASSERT_TRUE(entries.ok());
  // The empty folder's subtree id equals the chunk id of four zero bytes; only the kind, 2 versus
  // 1, keeps the two stored blobs apart.
  EXPECT_EQ((*entries)[0].subtree, content->content.chunks[0]);
  EXPECT_TRUE(sink.has(1, content->content.chunks[0]));
  EXPECT_TRUE(sink.has(2, content->content.chunks[0]));
  unlink(path.c_str());
}

TEST(BuildTrees, FolderWithoutItsOwnRecordIsInconsistent) {
  Fixture f;
  MemorySink sink;
  BackupStats stats;
  // a folder entry with no input of its own is impossible from the walk; a
  // file below a folder that has no input still gets a tree for it
  std::vector<pack::InputFile> inputs = {input("x/y", 0)};
  std::map<std::string, TreeEntry> files{{"x/y", file_entry(inputs[0], 1)}};
  // `x` has no input of its own, so the root lists nothing, and `x/y` appears in no decoded tree.
  auto root = build_trees(inputs, files, f.id_key, sink, stats);
  ASSERT_TRUE(root.ok());
  auto entries = decode_tree(sink.blobs.at({2, *root}));
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());  // "x" itself was never listed
}

// Trees in memory for the cursor; counts the reads.
struct TreeStore {
  std::map<Id, std::vector<TreeEntry>> trees;
  std::vector<Id> reads;
  Id put(std::vector<TreeEntry> entries) {
    Id id{};
    // Ids are made from the insertion count in the first byte: the first tree gets `01 00…`, the
    // second `02 00…`, and so on. The other 31 bytes stay zero.
    id[0] = static_cast<std::uint8_t>(trees.size() + 1);
    trees[id] = std::move(entries);
    return id;
  }
  TreeReader reader() {
    // Every requested id is logged, even unknown ones. An unknown id answers with the
    // authentication error, standing for a tree that fails to open.
    return [this](const Id& id) -> zub::Result<std::vector<TreeEntry>> {
      reads.push_back(id);
      auto it = trees.find(id);
      if (it == trees.end()) return zub::Error::invalid_data("tree blob failed authentication: modified or damaged");
      return it->second;
    };
  }
};

// `size` is fixed at 10, and `sub` defaults to the zero id for entries that are not folders.
TreeEntry named(std::string name, std::uint8_t kind, Id sub = {}) {
  TreeEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.subtree = sub;
  e.size = 10;
  return e;
}

TEST(ParentCursor, ReadsEachTreeOncePerVisitInFolderOrder) {
  TreeStore s;
  const Id ab = s.put({named("f", 0)});
  const Id ac = s.put({named("f", 0)});
  const Id a = s.put({named("b", 1, ab), named("c", 1, ac), named("f", 0)});
  const Id b = s.put({named("f", 0)});
  // `root` lists `a`, `b`, `top` and `link`. `a` lists `b`, `c` and `f`. Each leaf folder lists
  // only `f`.
  const Id root = s.put({named("a", 1, a), named("b", 1, b), named("top", 0), named("link", 2)});
  ParentCursor cursor(root, s.reader());
  for (const char* folder : {"", "a", "a/b", "a/c", "b"}) {
    cursor.move_to(folder);
    EXPECT_TRUE(cursor.take(folder[0] ? "f" : "top").has_value()) << folder;
    // This only binds at the root, where "f" is not listed; in other folders `folder[0] == 0` is
    // false, so the expectation holds whatever `take` returns.
    EXPECT_FALSE(cursor.take("f").has_value() && folder[0] == 0);
  }
  // the root and a are kept while the walk stays below them
  EXPECT_EQ(s.reads, (std::vector<Id>{root, a, ab, ac, b}));
  // the current folder's own tree is read again on a new visit
  cursor.move_to("b");
  // Returning to `b` appends a sixth read, of `b` itself.
  EXPECT_EQ(s.reads.back(), b);
  EXPECT_EQ(s.reads.size(), 6u);
}

TEST(ParentCursor, MissingFolderAndUnreadableTree) {
  TreeStore s;
  // `a` points at `Id{0xEE}`, which the store never holds, so descending into `a` makes the reader
  // fail.
  const Id root = s.put({named("a", 1, Id{0xEE}), named("f", 0)});
  ParentCursor cursor(root, s.reader());
  cursor.move_to("nowhere");
  // A folder absent from the previous tree offers no entries.
  EXPECT_FALSE(cursor.take("f"));
  ::testing::internal::CaptureStderr();
  cursor.move_to("a");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: the previous snapshot could not be read completely (tree blob failed authentication: "
                 "modified or damaged); every file is read again\n");
  const auto reads = s.reads.size();
  // After the failure the cursor is dropped: even the root's `f`, which exists, is no longer
  // offered, and no tree is read.
  cursor.move_to("");
  EXPECT_FALSE(cursor.take("f"));
  EXPECT_EQ(s.reads.size(), reads);  // dropped: nothing is read any more
}

// Baseline: size 10, `mtime` 1000.000000005, `ctime` 1001.000000006, one chunk. A run at 1004 may
// reuse it; the same file at 1003 may not.
TEST(ReuseRule, Table) {
  pack::InputFile in = input("f", 0);
  in.size = 10;
  in.mtime = 1000;
  in.mtime_nanos = 5;
  in.ctime = 1001;
  in.ctime_nanos = 6;
  TreeEntry prev = TreeEntry::of(in);
  // The one chunk is what the index callback is asked about; an entry without chunks needs no
  // index lookup.
  prev.chunks = {Id{1}};
  auto all_in = [](const Id&) { return true; };
  auto none_in = [](const Id&) { return false; };
  struct Case {
    const char* what;
    std::function<void(pack::InputFile&, TreeEntry&)> change;
    std::int64_t snap_time;
    bool in_index;
    bool reuse;
  };
  const Case cases[] = {
      {"unchanged, settled", [](auto&, auto&) {}, 1004, true, true},
      {"touched 3 s before the run", [](auto&, auto&) {}, 1003, true, false},
      {"mtime 0", [](auto& i, auto& p) { i.mtime = 0; p.mtime = 0; }, 1004, true, false},
      {"size", [](auto& i, auto&) { i.size = 11; }, 1004, true, false},
      {"mtime nanos", [](auto& i, auto&) { i.mtime_nanos = 4; }, 1004, true, false},
      {"ctime", [](auto& i, auto&) { i.ctime = 2000; }, 1004, true, false},
      {"ctime nanos", [](auto& i, auto&) { i.ctime_nanos = 0; }, 1004, true, false},
      {"mode differs", [](auto& i, auto&) { i.mode = 0600; }, 1004, true, true},
      {"chunk not in the index", [](auto&, auto&) {}, 1004, false, false},
      {"no chunks at all", [](auto&, auto& p) { p.chunks.clear(); }, 1004, false, true},
      {"mtime near the top saturates", [](auto& i, auto& p) { i.mtime = p.mtime = INT64_MAX - 1; },
       INT64_MAX, true, false},
  };
  for (const auto& c : cases) {
    pack::InputFile i = in;
    TreeEntry p = prev;
    c.change(i, p);
    // Wrapping `all_in` in `std::function` gives the conditional a common type, since the two
    // lambdas have distinct types.
    EXPECT_EQ(may_reuse(i, &p, c.snap_time, c.in_index ? std::function<bool(const Id&)>(all_in) : none_in), c.reuse)
        << c.what;
  }
  // Without a previous entry nothing is ever reused, whatever the run time or index.
  EXPECT_FALSE(may_reuse(in, nullptr, 5000, all_in));
}

}  // namespace
}  // namespace backup::repo
